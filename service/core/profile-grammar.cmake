# The profile language's scanner and parser, generated into the binary directory.
find_package(FLEX REQUIRED)
find_package(BISON REQUIRED)

set(_profile_out ${CMAKE_CURRENT_BINARY_DIR})
BISON_TARGET(ProfileGrammar ${CMAKE_CURRENT_SOURCE_DIR}/profile-grammar.y
             ${_profile_out}/profile-grammar.cpp
             DEFINES_FILE ${_profile_out}/profile-grammar.h
             COMPILE_FLAGS "-Wall -Werror")
FLEX_TARGET(ProfileScanner ${CMAKE_CURRENT_SOURCE_DIR}/profile-scanner.l
            ${_profile_out}/profile-scanner.cpp)
ADD_FLEX_BISON_DEPENDENCY(ProfileScanner ProfileGrammar)

set(PROFILE_GRAMMAR_SOURCES ${BISON_ProfileGrammar_OUTPUTS} ${FLEX_ProfileScanner_OUTPUTS})

# The generated scanner keeps its own fatal-error function, which our fatal handler replaces.
set_source_files_properties(${_profile_out}/profile-scanner.cpp PROPERTIES COMPILE_OPTIONS "-Wno-unused-function")
