#pragma once
// The native channel as the application's main worker reaches it. The
// application's entry hands the runner's channel over once; code of the main
// worker then calls the runner's methods through it.
#include <string>

#include "channel/method_channel.h"
#include "runtime/task.h"

// Null removes the channel (the runner is going away).
void setAppChannel(MethodChannel* channel);
MethodChannel* appChannel();

// Calls a method of the runner. Call it on the main worker (the GTK thread,
// where the channel lives); the reply completes the task there. Without a
// channel the reply is an error with the code "no_channel".
rt::Task<MethodReply> invokeRunnerMethod(const std::string& method, ChannelValue arg = {});
