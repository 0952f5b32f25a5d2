# cmake -DFILE=<generated source> -DBINARY=<build folder>/ -DSOURCE=<checkout>/ -DSOURCE_FROM_BUILD=<relative>/
#   -P relative_lines.cmake
# Rewrites the folders a generator wrote into a file's #line directives relative to the build folder,
# where the compiler runs, so that two clones generate the same text.
file(READ "${FILE}" text)
string(REPLACE "\"${BINARY}" "\"" text "${text}")
string(REPLACE "\"${SOURCE}" "\"${SOURCE_FROM_BUILD}" text "${text}")
file(WRITE "${FILE}" "${text}")
