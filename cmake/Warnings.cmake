function(dotveil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2)
  if(DOTVEIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
