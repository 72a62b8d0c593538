# Run by ctest after its tests (the build's CTestCustom.cmake), before the
# guard's check: takes down what a test left behind because its test
# program ended before it could (ctest killed it at its time-out, or it
# crashed), and says so: a machine it started still runs, with its host view
# and mounts; a host view it ran in its own process stays mounted, dead.
# The machine is stopped, what is mounted under it or at the view is taken
# off, and the test's folder is removed.
#   cmake -Dmachines=FOLDER [-Danswer=SECONDS] -P machine_guard_stop.cmake
# (answer: how long a machine may take to answer its status, 30 s by default;
# one that does not answer is ended by its signals.)
# Only what the tests listed in FOLDER is looked at (test_listing.h; never
# a user's own machine, nor another build's), and an entry whose test
# program still runs (a ctest run of this build beside this one) is left.
cmake_minimum_required(VERSION 3.25)
if(NOT answer MATCHES "^[0-9]+$")
  set(answer 30)
endif()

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

# Takes off what is mounted at or under `folder`; what is still mounted then.
function(tarn_take_off folder out)
  tarn_mounts_under("${folder}" mounts)
  foreach(point IN LISTS mounts)
    execute_process(COMMAND umount -l "${point}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      execute_process(COMMAND fusermount3 -u -z "${point}" OUTPUT_QUIET ERROR_QUIET)
    endif()
  endforeach()
  tarn_mounts_under("${folder}" mounts)
  set(${out} "${mounts}" PARENT_SCOPE)
endfunction()

# What the machine at `root` says of itself: its state and its pid ("" when
# it does not answer, or none runs).
function(tarn_machine_status exe root state pid)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TARNVALE_MACHINE=${root}" "${exe}" status
                  OUTPUT_VARIABLE status ERROR_QUIET TIMEOUT ${answer})
  set(s "")
  set(p "")
  if(status MATCHES "^state\t([a-z]+)")
    set(s "${CMAKE_MATCH_1}")
  endif()
  if(status MATCHES "\npid\t([0-9]+)")
    set(p "${CMAKE_MATCH_1}")
  endif()
  set(${state} "${s}" PARENT_SCOPE)
  set(${pid} "${p}" PARENT_SCOPE)
endfunction()

# The machine that holds the lock of `root` (a hung one answers nothing),
# as the admin command judges it: the lock file is a regular file of this
# user (or root), not a link (which could lead to another root's lock); the
# holder the kernel's table of locks names by its device and inode runs
# "tarnvale-machine serve" as this user and has that very file open (the
# pid in the table is only the one that took the lock, which may have died
# and its pid gone to another program). Its descriptors are read as links
# only: a look through one of a hung file system would wait for ever.
# "" when there is none.
function(tarn_lock_holder root out)
  set(${out} "" PARENT_SCOPE)
  set(lock "${root}/machine.lock")
  if(IS_SYMLINK "${lock}" OR IS_DIRECTORY "${lock}" OR NOT EXISTS "${lock}")
    return()
  endif()
  execute_process(COMMAND stat -c "%F|%u|%D|%i" "${lock}" OUTPUT_VARIABLE where RESULT_VARIABLE rc ERROR_QUIET)
  execute_process(COMMAND id -u OUTPUT_VARIABLE me OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT where MATCHES "^regular( empty)? file\\|([0-9]+)\\|([0-9a-f]+)\\|([0-9]+)")
    return()
  endif()
  if(NOT CMAKE_MATCH_2 STREQUAL me AND NOT CMAKE_MATCH_2 STREQUAL "0")
    return()
  endif()
  # The device as the table prints it, major:minor in hex (minors below 256).
  set(device "000${CMAKE_MATCH_3}")
  set(inode "${CMAKE_MATCH_4}")
  string(REGEX REPLACE "^0*([0-9a-f]*)([0-9a-f][0-9a-f])$" "\\1:\\2" device "${device}")
  if(device MATCHES "^:")
    set(device "00${device}")
  elseif(device MATCHES "^[0-9a-f]:")
    set(device "0${device}")
  endif()
  file(REAL_PATH "${lock}" lockPath)
  file(STRINGS "/proc/locks" lines)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9]+: FLOCK +ADVISORY +WRITE +([0-9]+) ${device}:${inode} ")
      continue()
    endif()
    set(holder "${CMAKE_MATCH_1}")
    if(NOT EXISTS "/proc/${holder}/status")
      continue()
    endif()
    file(STRINGS "/proc/${holder}/status" uid REGEX "^Uid:")
    if(NOT uid MATCHES "^Uid:[ \t]+${me}[ \t]")
      continue()
    endif()
    file(READ "/proc/${holder}/cmdline" args HEX)
    # argv[1] "serve": the program's name (no NUL), a NUL, "serve", a NUL.
    if(NOT args MATCHES "^(0[1-9a-f]|[1-9a-f][0-9a-f])+00736572766500")
      continue()
    endif()
    execute_process(COMMAND sh -c "for fd in /proc/$1/fd/*; do readlink \"$fd\"; done" sh "${holder}"
                    OUTPUT_VARIABLE targets ERROR_QUIET TIMEOUT 10)
    string(REPLACE "\n" ";" targets "${targets}")
    if(lockPath IN_LIST targets)
      set(${out} "${holder}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Ends the machine at `root`, process `pid`, by its signals: SIGTERM (its
# clean stop), then SIGKILL once it has not let go of its lock within
# `answer` seconds. Each is sent only while that process still holds the
# root's lock (never to a process that took its pid since).
function(tarn_end root pid)
  foreach(signal TERM KILL)
    tarn_lock_holder("${root}" holder)
    if(NOT holder STREQUAL pid)
      return()
    endif()
    execute_process(COMMAND kill -${signal} "${pid}" OUTPUT_QUIET ERROR_QUIET)
    foreach(i RANGE ${answer}0)
      tarn_lock_holder("${root}" holder)
      if(NOT holder STREQUAL pid)
        return()
      endif()
      execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
    endforeach()
  endforeach()
endfunction()

file(GLOB entries LIST_DIRECTORIES false "${machines}/*.entry")
foreach(entry IN LISTS entries)
  foreach(key root exe mount folder pid start)
    set(${key} "")
  endforeach()
  file(STRINGS "${entry}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(root|exe|mount|folder|pid|start)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  # Only what lies in a test's own folder (a TempDir's tarnvale-test-*).
  string(FIND "${mount}" "${folder}/" under)
  if(root MATCHES "^/.+/tarnvale-test-[^/]+/machine$")
    get_filename_component(folder "${root}" DIRECTORY)
    set(what "the machine at ${root}")
  elseif(folder MATCHES "^/.+/tarnvale-test-[^/]+$" AND under EQUAL 0)
    set(what "the host view at ${mount}")
  else()
    message("ctest: ${entry} names nothing a test leaves; removed")
    file(REMOVE "${entry}")
    continue()
  endif()
  if(NOT pid MATCHES "^[0-9]+$")
    set(pid 0)
  endif()
  tarn_process_runs("${pid}" "${start}" runs)
  if(runs)
    continue()
  endif()

  set(ended TRUE)
  set(stopped "")
  # The test's machine, and those it started at other roots in its folder
  # (a second root beside its own): one folder level only, never into a
  # view, which a hung machine would not answer.
  set(roots "")
  if(NOT root STREQUAL "")
    if(NOT EXISTS "${exe}")
      message("ctest: ${what}, which a test that did not end left, cannot be asked: ${exe} is gone; "
              "stop it by hand")
      continue()
    endif()
    file(GLOB locks LIST_DIRECTORIES false "${folder}/*/machine.lock")
    foreach(lock IN LISTS locks)
      get_filename_component(other "${lock}" DIRECTORY)
      # A link would lead out of the test's folder.
      if(NOT IS_SYMLINK "${other}")
        list(APPEND roots "${other}")
      endif()
    endforeach()
  endif()
  foreach(at IN LISTS roots)
    tarn_machine_status("${exe}" "${at}" state machine)
    if(state STREQUAL "stopped")
      continue()
    endif()
    if(machine STREQUAL "")
      # Running, but it does not answer (hung: often why its test timed
      # out): ended by its signals.
      tarn_lock_holder("${at}" machine)
      if(machine STREQUAL "")
        continue()
      endif()
      message("ctest: the machine at ${at} (pid ${machine}) does not answer; ending it by its signals")
      tarn_end("${at}" "${machine}")
    else()
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TARNVALE_MACHINE=${at}" "${exe}" stop
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 90)
      if(NOT rc EQUAL 0)
        # It does not stop when asked (held in a driver, say): ended as a
        # killed machine is, which the next machine of a root copes with.
        message("ctest: the machine at ${at} did not stop (${out}); ending it by its signals (pid ${machine})")
        tarn_end("${at}" "${machine}")
      endif()
    endif()
    list(APPEND stopped "${at} (pid ${machine})")
  endforeach()

  # A view that a dead machine or test program left mounted, and the
  # machine's host mounts.
  tarn_take_off("${folder}" mounts)
  # Gone, or a client of the dead test that still ran has started one
  # again meanwhile: the lock says (no status to wait for).
  foreach(at IN LISTS roots)
    tarn_lock_holder("${at}" holder)
    if(NOT holder STREQUAL "")
      set(ended FALSE)
    endif()
  endforeach()
  if(NOT ended OR NOT mounts STREQUAL "")
    message("ctest: ${what}, which a test that did not end left, could not be taken down "
            "(still mounted: ${mounts}); take it down by hand")
    continue()
  endif()
  file(REMOVE_RECURSE "${folder}")
  file(REMOVE "${entry}")
  foreach(one IN LISTS stopped)
    message("ctest: stopped the machine at ${one}, which a test that did not end "
            "(killed at its time-out or with its run, or crashed) left running, and removed its folder")
  endforeach()
  if(NOT mount STREQUAL "")
    message("ctest: took off the host view at ${mount}, which a test that did not end "
            "(killed at its time-out or with its run, or crashed) left mounted, and removed its folder")
  endif()
endforeach()
