# cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed_catalogue.cmake
file(READ ${INPUT} text)
string(FIND "${text}" ")velanto_cat\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the catalogue holds the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
  "#include \"i18n/translate.h\"\n\nnamespace velanto::i18n {\n\n"
  "std::string_view catalogueDocument() {\n"
  "  static constexpr char kDocument[] = R\"velanto_cat(${text})velanto_cat\";\n"
  "  return {kDocument, sizeof(kDocument) - 1};\n}\n\n}  // namespace velanto::i18n\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
