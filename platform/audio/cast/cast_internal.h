/*
 * Declares one connect function per server kind, with the same signature, so that ConnectCast can
 * choose by `address.kind`. ConnectCast passes their result on untouched, so each must set `error`
 * itself whenever it returns null.
 */
#pragma once
// The three client kinds behind ConnectCast.
#include <memory>

#include "platform/audio/cast/address.h"
#include "platform/audio/cast/cast_client.h"

namespace platform::audio::cast {

inline constexpr const char* kUserAgent = "Brenvoy";

std::unique_ptr<CastClient> ConnectIcecast(const CastParams& params, const CastAddress& address, int cancel_fd,
                                           int& error);
std::unique_ptr<CastClient> ConnectShoutcast1(const CastParams& params, const CastAddress& address, int cancel_fd,
                                              int& error);
std::unique_ptr<CastClient> ConnectShoutcast2(const CastParams& params, const CastAddress& address, int cancel_fd,
                                              int& error);

}  // namespace platform::audio::cast
