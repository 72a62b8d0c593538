# The Wine suite's Win32 test program, built by the Windows build only
# (included from the top-level CMakeLists.txt); the suite itself is
# scripts/test-windows.sh.
add_executable(wine_probe ${CMAKE_CURRENT_LIST_DIR}/wine_probe.cpp)
# Statically linked: the program needs no mingw-w64 DLL beside it.
target_link_libraries(wine_probe PRIVATE tarn_protocol kernel32 advapi32 user32)
target_link_options(wine_probe PRIVATE -static)
