# Run by ctest after its tests (the build's CTestCustom.cmake): fails the
# run when a test tried to start a machine at one of the guard's roots
# (machine_guard.cmake.in), that is, outside a root of its own.
#   cmake -Dguard=FOLDER -P machine_guard_check.cmake
# The roots: TARNVALE_MACHINE's, and the default one under XDG_DATA_HOME
# (other programs may keep their own files there).
foreach(root "${guard}/machine" "${guard}/data/tarnvale/machine")
  if(EXISTS "${root}")
    message(FATAL_ERROR "A test tried to start a machine at a root that is not its own "
                        "(it found none and started none; the client left ${root}). "
                        "Give the test a TestMachine, or keep its calls from starting one; "
                        "run the test programs one at a time to find it.")
  endif()
endforeach()
