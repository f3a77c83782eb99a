# Lays out the page as the server serves it, in the dist folder DEST:
#   index.html               with @BUILD@ replaced by the build tag
#   icon.svg
#   assets/index-<tag>.js    the entry script (the name the server reports as the page build)
#   assets/<tag>/...         the modules and the style sheet from src/
#   assets/<tag>/vendor/...  the libraries the modules import, from node_modules/ (installed
#                            from package-lock.json by scripts/setup); the highlighter's
#                            parts joined into one module
# The tag is taken from the contents of the files, so every change gets new asset addresses
# (the server lets browsers keep /assets/ files for a year).
# Usage: cmake -DSOURCE=<page folder> -DDEST=<dist folder> -P stage.cmake
if(NOT SOURCE OR NOT DEST)
  message(FATAL_ERROR "stage.cmake needs SOURCE and DEST")
endif()

# Each library as the module file the page imports: package file -> name under vendor/.
set(vendor_files
    "node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs=markdown-it.js"
    "node_modules/markdown-it/LICENSE=markdown-it.LICENSE"
    "node_modules/prismjs/LICENSE=prism.LICENSE")

# The code highlighter, laid out as one module vendor/prism.js that exports it: its core and
# the languages answers most often show, each after the languages it builds on. The core
# would otherwise highlight the page by itself when it loads; the page only asks it for the
# tokens of a code block's text.
set(prism_languages
    markup css clike javascript typescript jsx tsx python bash json c cpp csharp go rust java
    kotlin ruby diff yaml toml ini sql powershell docker markdown)
set(prism_parts "node_modules/prismjs/components/prism-core.min.js")
foreach(language IN LISTS prism_languages)
  list(APPEND prism_parts "node_modules/prismjs/components/prism-${language}.min.js")
endforeach()

file(GLOB_RECURSE files RELATIVE "${SOURCE}" "${SOURCE}/src/*")
list(APPEND files index.html icon.svg)
foreach(from IN LISTS prism_parts)
  if(NOT EXISTS "${SOURCE}/${from}")
    message(FATAL_ERROR "The page's libraries are missing (${from}): run scripts/setup, "
                        "which installs them with npm ci in page/")
  endif()
  list(APPEND files "${from}")
endforeach()
foreach(entry IN LISTS vendor_files)
  string(REGEX REPLACE "=.*" "" from "${entry}")
  if(NOT EXISTS "${SOURCE}/${from}")
    message(FATAL_ERROR "The page's libraries are missing (${from}): run scripts/setup, "
                        "which installs them with npm ci in page/")
  endif()
  list(APPEND files "${from}")
endforeach()
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${SOURCE}/${f}" sum)
  string(APPEND sums "${f} ${sum}\n")
endforeach()
string(SHA256 all "${sums}")
string(SUBSTRING "${all}" 0 12 tag)

# Built beside the old folder and swapped in, so a server never sees half a page.
set(next "${DEST}.next")
file(REMOVE_RECURSE "${next}")
file(MAKE_DIRECTORY "${next}/assets/${tag}")
file(COPY "${SOURCE}/src/" DESTINATION "${next}/assets/${tag}")
file(COPY "${SOURCE}/icon.svg" DESTINATION "${next}")
foreach(entry IN LISTS vendor_files)
  string(REGEX REPLACE "=.*" "" from "${entry}")
  string(REGEX REPLACE ".*=" "" to "${entry}")
  configure_file("${SOURCE}/${from}" "${next}/assets/${tag}/vendor/${to}" COPYONLY)
endforeach()
set(prism "${next}/assets/${tag}/vendor/prism.js")
file(WRITE "${prism}" "globalThis.Prism = { manual: true, disableWorkerMessageHandler: true };\n")
foreach(from IN LISTS prism_parts)
  file(READ "${SOURCE}/${from}" part)
  file(APPEND "${prism}" "${part}\n")
endforeach()
file(APPEND "${prism}" "export default Prism;\n")
file(READ "${SOURCE}/index.html" page)
string(REPLACE "@BUILD@" "${tag}" page "${page}")
file(WRITE "${next}/index.html" "${page}")
file(WRITE "${next}/assets/index-${tag}.js" "import \"./${tag}/main.js\";\n")
file(REMOVE_RECURSE "${DEST}")
file(RENAME "${next}" "${DEST}")
