# Runs the page's production build (cmake -P): WEB_DIR is the web/ folder, OUT the output folder.
# The build never installs packages: without node_modules it stops and names the set-up script.
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "web/node_modules is missing: run the set-up script (scripts/setup.sh)")
endif()
set(ENV{TAVO_WEB_OUT} "${OUT}")
execute_process(
  COMMAND "${NPX}" --no-install vite build --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed (${rc})")
endif()
