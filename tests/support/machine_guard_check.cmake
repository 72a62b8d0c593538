# Run by ctest after its tests (the build's CTestCustom.cmake): fails the
# run when a test tried to start a machine at the guard's roots
# (machine_guard.cmake.in), that is, outside a root of its own.
#   cmake -Dguard=FOLDER -P machine_guard_check.cmake
file(GLOB left LIST_DIRECTORIES true RELATIVE "${guard}" "${guard}/*")
if(left)
  message(FATAL_ERROR "A test tried to start a machine at a root that is not its own "
                      "(it found none, started none and left ${left} in ${guard}). "
                      "Give the test a TestMachine, or keep its calls from starting one; "
                      "run the test programs one at a time to find it.")
endif()
