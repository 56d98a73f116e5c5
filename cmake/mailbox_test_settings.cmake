# Writes the mailbox settings of the test build of the messenger: the
# development mailbox server's host key (made on first use in DATA) and the
# test endpoint.
execute_process(COMMAND ${SERVER} hostkey ${DATA} OUTPUT_VARIABLE key RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mailbox test host key not available")
endif()
file(WRITE ${OUTPUT}.tmp "#include \"client/mailbox.hpp\"\nnamespace quorvel {\n"
     "const char* const kMailboxEndpoint = \"${ENDPOINT}\";\n"
     "const char* const kMailboxHostKey = \"${key}\";\n}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
