# The main window of the front-end: Unit1 (TForm1) over tarn_vcl_gui, the
# banner drawn at build time, and the window mode of `tarnvale`.
# Included by loader/CMakeLists.txt when the window is built.

# The Windows build has no Qt to draw the banner with: it takes the banner
# that a machine build drew (TARNVALE_BANNER_SOURCE, its
# loader/banner_bitmap.cpp), or shows none.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(TARNVALE_BANNER_SOURCE "" CACHE FILEPATH "banner_bitmap.cpp of a machine build")
  set(banner ${TARNVALE_BANNER_SOURCE})
  if(NOT banner)
    set(banner ${CMAKE_CURRENT_BINARY_DIR}/banner_none.cpp)
    file(WRITE ${banner} "// No banner in this build.\n#include \"banner.h\"\n"
      "const unsigned char kBannerBitmap[] = {0};\nconst std::size_t kBannerBitmapSize = 0;\n")
  endif()
  add_library(tarnvale_window STATIC Unit1.cpp window_app.cpp ${banner})
  target_include_directories(tarnvale_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tarnvale_window PUBLIC tarnvale_frontend tarn_vcl_gui)
  return()
endif()

find_package(Qt6 COMPONENTS Gui Widgets REQUIRED)

set(TARNVALE_BANNER_WEB_ADDRESS "https://tarnvale.example.org/" CACHE STRING
    "The web address that a click on the main window's banner opens")

add_executable(tarnvale_banner_gen banner/banner_gen.cpp)
target_link_libraries(tarnvale_banner_gen PRIVATE Qt6::Gui)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/banner.bmp ${CMAKE_CURRENT_BINARY_DIR}/banner_bitmap.cpp
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:tarnvale_banner_gen> banner.bmp banner_bitmap.cpp
  DEPENDS tarnvale_banner_gen
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Drawing the main window's banner")

add_library(tarnvale_window STATIC
  Unit1.cpp
  window_app.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/banner_bitmap.cpp)
target_include_directories(tarnvale_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(tarnvale_window PRIVATE
  TARNVALE_BANNER_WEB_ADDRESS="${TARNVALE_BANNER_WEB_ADDRESS}")
target_link_libraries(tarnvale_window PUBLIC tarnvale_frontend tarn_vcl_gui Qt6::Widgets)
