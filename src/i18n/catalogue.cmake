# Embeds the page's es-VE catalogue into the portable core, so both halves
# carry one document. Regenerated whenever the document changes.
set(VELANTO_CATALOGUE_JSON ${CMAKE_SOURCE_DIR}/ui/src/i18n/es-VE.json)
set(VELANTO_CATALOGUE_CPP ${CMAKE_BINARY_DIR}/generated/i18n/catalogue_document.cpp)
add_custom_command(
  OUTPUT ${VELANTO_CATALOGUE_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VELANTO_CATALOGUE_JSON} -DOUTPUT=${VELANTO_CATALOGUE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_catalogue.cmake
  DEPENDS ${VELANTO_CATALOGUE_JSON} ${CMAKE_CURRENT_LIST_DIR}/embed_catalogue.cmake
  COMMENT "Embedding the string catalogue"
  VERBATIM)
target_sources(velanto_core PRIVATE ${VELANTO_CATALOGUE_CPP})
