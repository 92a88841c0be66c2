# The Windows distributable: a zip with the program, its licence and a short
# readme, and an NSIS installer of the same where makensis is installed.
#   cpack --config build-windows/CPackConfig.cmake
# Run from anywhere, it writes them and its work folder into the build
# tree, never into the current folder (the source tree, from the README).
set(licence "${PROJECT_SOURCE_DIR}/LICENSE")
if(NOT EXISTS "${licence}")
  # Until the licence file is in this tree: the same MIT text.
  set(licence "${CMAKE_CURRENT_BINARY_DIR}/LICENSE")
  file(WRITE "${licence}" [=[MIT License

Copyright (c) 2026 The Tessamor developers

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
]=])
endif()
# Notepad on Windows 7 shows only CRLF line ends as lines.
set(text_dir "${CMAKE_CURRENT_BINARY_DIR}/windows")
configure_file("${licence}" "${text_dir}/LICENSE.txt" NEWLINE_STYLE CRLF)
configure_file("${CMAKE_CURRENT_LIST_DIR}/README.txt" "${text_dir}/README.txt" @ONLY NEWLINE_STYLE CRLF)
install(FILES "${text_dir}/LICENSE.txt" "${text_dir}/README.txt" DESTINATION .)

set(CPACK_PACKAGE_NAME Tessamor)
set(CPACK_PACKAGE_VENDOR "The Tessamor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Test tone generator with pitch and level sliders")
set(CPACK_PACKAGE_FILE_NAME "tessamor-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Tessamor)
set(CPACK_RESOURCE_FILE_LICENSE "${text_dir}/LICENSE.txt")
# Debug information stays in the build; the package carries what runs.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
find_program(TESSAMOR_MAKENSIS makensis)
if(TESSAMOR_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
  set(CPACK_NSIS_PACKAGE_NAME Tessamor)
  set(CPACK_NSIS_DISPLAY_NAME Tessamor)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_PACKAGE_EXECUTABLES tessamor Tessamor)
  set(CPACK_NSIS_INSTALLED_ICON_NAME tessamor.exe)
  if(EXISTS "${PROJECT_SOURCE_DIR}/ui/art/tessamor.ico")
    set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/ui/art/tessamor.ico")
    set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/ui/art/tessamor.ico")
  endif()
endif()
include(CPack)
