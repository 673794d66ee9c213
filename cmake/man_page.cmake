# Writes a man page for PROGRAM with help2man: its --help and --version, and a
# COMMANDS section with the --help of each subcommand that --help lists.
#   cmake -DHELP2MAN=... -DPROGRAM=... -DOUT=....1 -P man_page.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REGEX MATCH "Subcommands:\n.*" listed "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z-]+" words "${listed}")
set(include "[COMMANDS]\n")
foreach(w ${words})
  string(STRIP "${w}" sub)
  execute_process(COMMAND ${PROGRAM} ${sub} --help OUTPUT_VARIABLE sub_help)
  # roff: a backslash is \e, and no line may start with a dot or a quote.
  string(REPLACE "\\" "\\e" sub_help "${sub_help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" sub_help "${sub_help}")
  string(APPEND include ".SS ${sub}\n.nf\n${sub_help}.fi\n")
endforeach()
get_filename_component(name ${PROGRAM} NAME)
file(WRITE ${OUT}.h2m "${include}")
string(REGEX MATCH "^[^\n]*" summary "${help}")
string(REGEX REPLACE "^[^:]*: *" "" summary "${summary}")
execute_process(COMMAND ${HELP2MAN} --no-info --name=${summary} --include=${OUT}.h2m --output=${OUT} ${PROGRAM}
                RESULT_VARIABLE rc)
file(REMOVE ${OUT}.h2m)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${name}")
endif()
