#pragma once
#include "platform/Form.h"

// The application of a Qt test program: one for the whole run, made the way
// the program makes it by qt_test_main.cpp. It is only started when tests
// run, so listing them needs no display.
platform::Application& TestApplication();
