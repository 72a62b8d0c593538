# Run by ctest after its tests (the build's CTestCustom.cmake), before the
# guard's check: stops each machine that a test left running because its
# test program ended before its TestMachine did (ctest killed it at its
# time-out, or it crashed), takes the mounts of its host view off and
# removes the test's folder, and says so.
#   cmake -Dmachines=FOLDER -P machine_guard_stop.cmake
# Only the machines that TestMachine listed in FOLDER are looked at (never
# a user's own, nor another build's), and a listed one whose test program
# still runs (a ctest run of this build beside this one) is left alone.
cmake_minimum_required(VERSION 3.25)

# Whether process `pid` is the one that started at `start` (field 22 of its
# stat file): a process id may since have gone to another process.
function(tarn_process_runs pid start out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "/proc/${pid}/stat")
    return()
  endif()
  file(READ "/proc/${pid}/stat" stat)
  # The program's name, in parentheses, may hold spaces: count after it.
  string(REGEX REPLACE "^.*\\) " "" stat "${stat}")
  string(REGEX REPLACE "[ \n]+" ";" stat "${stat}")
  list(LENGTH stat n)
  if(n GREATER 19)
    list(GET stat 19 started)
    if(started STREQUAL start)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The mount points at or below `folder`, the deepest first.
function(tarn_mounts_under folder out)
  file(STRINGS "/proc/self/mounts" lines)
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^ ]+ ([^ ]+) .*$" "\\1" point "${line}")
    string(FIND "${point}/" "${folder}/" at)
    if(at EQUAL 0)
      list(APPEND found "${point}")
    endif()
  endforeach()
  list(SORT found ORDER DESCENDING)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB entries LIST_DIRECTORIES false "${machines}/*.machine")
foreach(entry IN LISTS entries)
  set(root "")
  set(exe "")
  set(pid "")
  set(start "")
  file(STRINGS "${entry}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(root|exe|pid|start)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT root MATCHES "^/.+/machine$" OR NOT pid MATCHES "^[0-9]+$")
    message("ctest: ${entry} names no test machine; removed")
    file(REMOVE "${entry}")
    continue()
  endif()
  tarn_process_runs("${pid}" "${start}" runs)
  if(runs)
    continue()
  endif()

  # The machine answers for itself: its pid, or that none runs there.
  set(machine "")
  set(stopped TRUE)
  if(EXISTS "${root}" AND NOT EXISTS "${exe}")
    message("ctest: the machine at ${root}, which a test that did not end left, cannot be asked: "
            "${exe} is gone; stop it by hand")
    continue()
  endif()
  if(EXISTS "${root}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TARNVALE_MACHINE=${root}" "${exe}" status
                    OUTPUT_VARIABLE status ERROR_VARIABLE status_error TIMEOUT 30)
    if(status MATCHES "(^|\n)pid\t([0-9]+)")
      set(machine "${CMAKE_MATCH_2}")
    endif()
    if(NOT machine STREQUAL "")
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TARNVALE_MACHINE=${root}" "${exe}" stop
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 90)
      if(NOT rc EQUAL 0)
        # It does not stop when asked (held in a driver, say): ended as a
        # killed machine is, which the next machine of a root copes with.
        message("ctest: the machine at ${root} did not stop (${out}); killing it (pid ${machine})")
        execute_process(COMMAND kill -KILL "${machine}")
        foreach(i RANGE 100)
          if(NOT EXISTS "/proc/${machine}")
            break()
          endif()
          execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
        endforeach()
        if(EXISTS "/proc/${machine}")
          set(stopped FALSE)
        endif()
      endif()
    endif()
  endif()

  # A view that a killed machine left mounted, and its host mounts.
  get_filename_component(folder "${root}" DIRECTORY)
  tarn_mounts_under("${root}" mounts)
  foreach(point IN LISTS mounts)
    execute_process(COMMAND umount -l "${point}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      execute_process(COMMAND fusermount3 -u -z "${point}" OUTPUT_QUIET ERROR_QUIET)
    endif()
  endforeach()
  tarn_mounts_under("${root}" mounts)
  # A client of the dead test that still ran could have started another.
  if(stopped AND EXISTS "${root}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TARNVALE_MACHINE=${root}" "${exe}" status
                    OUTPUT_VARIABLE status ERROR_QUIET TIMEOUT 30)
    if(NOT status MATCHES "^state\tstopped")
      set(stopped FALSE)
    endif()
  endif()

  if(NOT stopped OR NOT mounts STREQUAL "")
    message("ctest: the machine at ${root}, which a test that did not end left, could not be ended "
            "(process ${machine}; still mounted: ${mounts}); end it by hand")
    continue()
  endif()
  get_filename_component(name "${folder}" NAME)
  if(name MATCHES "^tarnvale-test-")
    file(REMOVE_RECURSE "${folder}")
  endif()
  file(REMOVE "${entry}")
  if(NOT machine STREQUAL "")
    message("ctest: stopped the machine at ${root} (pid ${machine}), which a test that did not end "
            "(killed at its time-out, or crashed) left running, and removed its folder")
  endif()
endforeach()
