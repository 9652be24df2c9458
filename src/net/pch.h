// Precompiled header: the heavy library headers every layer includes.
#pragma once
#include <boost/asio.hpp>
// Before any coroutine is defined: it picks the promise (frame allocator).
#include "net/frame_pool.h"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
