# Run by CPack on the staged files before it builds the package: strip
# leaves the compilers' version strings in .comment, which Debian's own
# packaging tools remove from every binary.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*"
     "${CPACK_TEMPORARY_DIRECTORY}/*/lib/tessamor/*.so")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TESSAMOR_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy could not clean ${program}")
  endif()
endforeach()
