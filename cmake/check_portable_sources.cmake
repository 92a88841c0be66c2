# Fails when a portable folder includes a toolkit, sound server or Windows
# header: those belong in platform/ backends. Run as
#   cmake -DROOT=<source tree> -P check_portable_sources.cmake
set(forbidden_pattern "#[ \t]*include[ \t]*[<\"](Q[A-Za-z]*|Qt[A-Za-z]*/[^>\"]*|pulse/[^>\"]*|pipewire/[^>\"]*|spa/[^>\"]*|windows\\.h|mmsystem\\.h|commctrl\\.h|winuser\\.h|X11/[^>\"]*)[>\"]")
set(found "")
foreach(folder audio tone synth player ui)
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "${forbidden_pattern}")
    foreach(line IN LISTS lines)
      string(APPEND found "${source}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "platform headers in portable code:\n${found}")
endif()
message(STATUS "audio/, tone/, synth/, player/ and ui/ include no toolkit, sound server or Windows header")
