#pragma once

// What each thread keeps from one request to the next, and the cap of each: the one table of them.
// The modules take their bounds from here, so that the per-thread memory budget below is the sum
// of what they may hold. docs/architecture.md explains each entry; scripts/footprint prints the
// total. A cache that is not in this table does not exist.

#include <cstddef>

namespace verdane::runtime {

// Coroutine frames and handler blocks freed and kept for reuse by Asio's recycling allocator
// (BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE, set in the top CMakeLists.txt to this value and
// checked against it in thread_state.cpp); a block over kKeptFrameBytes is never kept.
inline constexpr std::size_t kKeptFrames = 64;
inline constexpr std::size_t kKeptFrameBytes = 1020;

// Request header arenas: blocks freed by finished requests, kept for the next ones.
inline constexpr std::size_t kKeptArenaBlocks = 32;
inline constexpr std::size_t kArenaBlockBytes = 2048;

// Storage of request bodies and replies, kept between exchanges; a larger one is not kept.
inline constexpr std::size_t kKeptBodies = 32;
inline constexpr std::size_t kKeptBodyBytes = 2048;

// The reply header put together before it is sent; a larger one is not kept.
inline constexpr std::size_t kKeptReplyHeaderBytes = 1024;

// Tokens found signed under the current secret, with their claims; a longer token is not kept.
inline constexpr std::size_t kRememberedTokens = 16;
inline constexpr std::size_t kRememberedTokenBytes = 1024;

// The payload of the last token issued; a larger one is not kept.
inline constexpr std::size_t kKeptTokenPayloadBytes = 1024;

// The secret pair a thread last took from the secret store: a shared pointer and two counters.
// It keeps a replaced pair (and so its secrets, unwiped) alive until the thread looks again.
inline constexpr std::size_t kSeenSecretPairBytes = 32;

// One block of request and agent counters per thread that counts, while metrics are on.
inline constexpr std::size_t kCounterBlockBytes = 16384;

// Access-log lines waiting to be written, only with the access log on: the buffer being filled
// and the one being written. A thread whose buffer is full writes it itself; a line longer than a
// buffer is written from the scratch it was made in, which is trimmed back after a line longer
// than kKeptAccessLineBytes.
inline constexpr std::size_t kAccessLogBufferBytes = 16384;
inline constexpr std::size_t kAccessLogBuffers = 2;
inline constexpr std::size_t kKeptAccessLineBytes = 2048;

// Parts of shaped calls (command word lists and parameter nodes) kept for the next call.
inline constexpr std::size_t kKeptWordLists = 32;
inline constexpr std::size_t kKeptWords = 8;
inline constexpr std::size_t kKeptNameBytes = 32;
inline constexpr std::size_t kKeptNodes = 128;
inline constexpr std::size_t kKeptNodeBytes = 160;  // a node with its name

// The command words joined for the allow-list look-up; a longer line is not kept.
inline constexpr std::size_t kKeptCommandLineBytes = 256;

// Owners (a connection pool, a metrics registry, a secret store) whose per-thread object a thread
// remembers where it is; see ThreadState::Remembered.
inline constexpr std::size_t kRememberedOwnerEntries = 8;

// Not a thread's but each connection's: the room it keeps for the operation of its wait between
// requests (http::IdleWaitStore), part of what an idle connection costs.
inline constexpr std::size_t kIdleWaitBytes = 208;

// The sum of the per-thread caps above: what one thread may keep beyond its live requests and
// connections.
inline constexpr std::size_t kThreadBudgetBytes =
    kKeptFrames * kKeptFrameBytes + kKeptArenaBlocks * kArenaBlockBytes +
    kKeptBodies * kKeptBodyBytes + kKeptReplyHeaderBytes +
    kRememberedTokens * kRememberedTokenBytes + kKeptTokenPayloadBytes + kSeenSecretPairBytes +
    kCounterBlockBytes + kAccessLogBuffers * kAccessLogBufferBytes + kKeptAccessLineBytes +
    kKeptWordLists * kKeptWords * kKeptNameBytes + kKeptNodes * kKeptNodeBytes +
    kKeptCommandLineBytes + kRememberedOwnerEntries * 16;

}  // namespace verdane::runtime
