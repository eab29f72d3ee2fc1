#pragma once
// The runner's side of the native channel "de.tovrandel".
#include <gio/gio.h>

#include <string>

#include "channel/method_channel.h"

// Creates the channel once and installs the runner's call handler.
MethodChannel* registerMethodChannel(GApplication* application);
// Stops what the channel started (the X11 threads) at dispose.
void deregisterMethodChannel();

// The X keycode of the function key "f1" to "f24" (any case) on the current
// keyboard map, or -1.
int getKeycodeForFunctionKey(const std::string& key);

// Dispatches one call of the application by its method name.
void methodCallHandler(const std::string& method, const ChannelValue& arg, ReplyFn reply);

// {"date_format", "time_format"} for the LC_TIME value that the "locale"
// command prints (both empty for values it does not know).
ChannelMap getLocaleFormatStrings();
// The same lookup on a given "locale" output.
ChannelMap localeFormatsFromOutput(const std::string& localeOutput);

// Runs a command through the shell and returns its standard output. Throws
// std::runtime_error("popen() failed!") when it cannot be started.
std::string exec(const char* command);
