#pragma once
// Detached worker threads of the layer (encoder output and notifications, the
// built-in server), counted so that a shutdown (and a test) can wait until
// every one has ended. They are detached because a stop must never wait for a
// thread that may be waiting for the stopping caller.
#include <chrono>
#include <functional>
#include <string>

namespace platform::audio::internal {

void SpawnLayerThread(const std::string& name, std::function<void()> body);
bool WaitForLayerThreads(std::chrono::milliseconds timeout);
int LayerThreadCount();

}  // namespace platform::audio::internal
