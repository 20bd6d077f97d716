# Warnings are errors for our own targets only; generated and third-party
# code is compiled without them.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wold-style-cast
                                           -Wcast-align -Woverloaded-virtual
                                           -Wnull-dereference -Werror)
endfunction()
