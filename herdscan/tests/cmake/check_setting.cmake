# Runs herdscan_check_setting on the value given as -DVALUE=...; used by setting_rule_test.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/HerdscanSettings.cmake)
herdscan_check_setting(HERDSCAN_CONTACT_ADDRESS "${VALUE}")
