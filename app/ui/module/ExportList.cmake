# cmake -DNM=nm -DMODULE=liborvix_ui.so -DOUT=list -P ExportList.cmake
# Writes the dynamic list of the programs that load the window module: every name of the
# module's dynamic symbol table. So a program exports what the module takes from it, and
# what both define once for the process (inline functions' statics, type information),
# and nothing more: the dynamic linker's lookups at each start then leave the program's
# other thousands of symbols out.
execute_process(COMMAND ${NM} -D --format=posix ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(text "{\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    string(APPEND text "  \"${name}\";\n")
  endif()
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT}.new "${text}")
# An unchanged list leaves the programs linked as they are.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
