// Whether this build runs under a sanitizer runtime (address or thread): every thread
// runs several times slower and some system calls only pretend (header-only, tests only).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Runs in the simulated world expose against a clock that runs on by itself; under a
// sanitizer the host falls behind it and misses triggers, so they run in the plain build.
inline constexpr const char* kRealTimeRunSkipped =
    "a run in machine time: the sanitized host falls behind the world's clock";
