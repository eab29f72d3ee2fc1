#pragma once
// The answers the engine gives the requests it refuses itself.

namespace pjw {

inline constexpr int kBadRequest = 400;
inline constexpr int kForbidden = 403;
// A body the phone does not take as it is (a Content-Encoding, an XML
// document in another encoding than UTF-8).
inline constexpr int kUnsupportedMediaType = 415;
inline constexpr int kBadExtension = 420;
inline constexpr int kNoSuchSubscription = 481;
inline constexpr int kNotAcceptableHere = 488;
// A subscription to a package the phone does not serve.
inline constexpr int kBadEvent = 489;

}  // namespace pjw
