# Building the probe must fail because gtkmm's headers are out of reach.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target softphone_ui_model_fence
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "a view-model file could include gtkmm")
endif()
if(NOT "${out}${err}" MATCHES "gtkmm.h: No such file")
  message(FATAL_ERROR "the probe failed for another reason:\n${out}${err}")
endif()
