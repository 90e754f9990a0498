#include "logger/stack.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

// A stand-in for the daemon's own code, which all lives in namespace verdane: a coroutine run by
// Boost's coroutine machinery, with a lambda inside it that takes the stack.
namespace verdane::stack_probe {

[[gnu::noinline]] logger::CallStack Capture() {
  return logger::CaptureStack(0);
}

boost::asio::awaitable<void> Probe(logger::CallStack* out) {
  const auto take = [out] { *out = Capture(); };
  take();
  co_return;
}

}  // namespace verdane::stack_probe

namespace logger_test {
namespace {

using verdane::logger::IsOwnCode;

TEST(IsOwnCodeTest, OwnNamespaceAndMainInTheProgramImageOnly) {
  const struct {
    std::string_view function;
    bool inProgramImage;
    bool own;
  } cases[] = {
      // The daemon's code: plain and member functions, coroutine parts, lambdas, main.
      {"verdane::api::ServeRpc(verdane::http::Request&, verdane::http::Response&)", true, true},
      {"boost::asio::awaitable<void, boost::asio::any_io_executor> "
       "verdane::http::Serve<verdane::http::Connection>(verdane::http::Connection*)",
       true, true},
      {"verdane::api::(anonymous namespace)::Handle(verdane::api::(anonymous "
       "namespace)::Handle(int)::_ZN7verdane3api12_GLOBAL__N_16HandleEi.Frame*) [clone .actor]",
       true, true},
      {"verdane::http::Server::Start()::{lambda(std::__exception_ptr::exception_ptr)#1}::"
       "operator()(std::__exception_ptr::exception_ptr) const",
       true, true},
      {"verdane::runtime::Pool::Run() [clone .cold]", true, true},
      {"main", true, true},
      {"main [clone .cold]", true, true},
      {"main::{lambda(int)#1}::operator()(int) const", true, true},
      // The same names outside the program's image: the transport module, a stray address.
      {"verdane::sentry::HttpTransport::Send(std::string const&)", false, false},
      {"main", false, false},
      // Libraries' templates instantiated for our types are the libraries' code.
      {"boost::asio::detail::co_spawn_entry_point<boost::asio::any_io_executor, "
       "boost::asio::detail::awaitable_as_function<void, boost::asio::any_io_executor>, "
       "verdane::http::Server::Start()::{lambda(std::__exception_ptr::exception_ptr)#1}>("
       "boost::asio::awaitable<void, boost::asio::any_io_executor>*, "
       "boost::asio::detail::co_spawn_state<verdane::http::Server::Start()::{lambda(std::__"
       "exception_ptr::exception_ptr)#1}, boost::asio::any_io_executor, "
       "boost::asio::detail::awaitable_as_function<void, boost::asio::any_io_executor>, void>)",
       true, false},
      {"boost::asio::detail::co_spawn_entry_point(boost::asio::detail::co_spawn_entry_point<"
       "boost::asio::any_io_executor>::_ZN5boost4asio6detail20co_spawn_entry_pointE.Frame*) "
       "[clone .actor]",
       true, false},
      {"co_spawn_entry_point", true, false},
      {"void boost_asio_handler_invoke_helpers::invoke<boost::asio::detail::executor_function, "
       "boost::asio::detail::executor_function>(boost::asio::detail::executor_function&, "
       "boost::asio::detail::executor_function&)",
       true, false},
      {"boost::asio::detail::scheduler::run(boost::system::error_code&) [clone .constprop.0] "
       "[clone .isra.0]",
       true, false},
      {"std::_Function_handler<void (), verdane::runtime::Pool::Run()::{lambda()#1}>::_M_invoke("
       "std::_Any_data const&)",
       true, false},
      {"std::__n4861::coroutine_handle<void>::resume() const", true, false},
      {"void fmt::v9::detail::vformat_to<char>(fmt::v9::detail::buffer<char>&, "
       "fmt::v9::basic_string_view<char>, fmt::v9::detail::vformat_args<char>::type, "
       "fmt::v9::detail::locale_ref)",
       true, false},
      {"__gnu_cxx::__verbose_terminate_handler()", true, false},
      {"backtrace_full", true, false},
      // The C run-time's start-up code.
      {"__libc_start_call_main", true, false},
      {"_start", true, false},
      // No name: never the daemon's, wherever it points.
      {"", true, false},
      {"<unknown>", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOwnCode(c.function, c.inProgramImage), c.own)
        << c.function << (c.inProgramImage ? " (in the image)" : " (elsewhere)");
  }
}

// The names the resolver really gives: our coroutine and its lambda count as our code, Boost's
// coroutine machinery and the standard library's frames beneath them do not.
TEST(IsOwnCodeTest, ResolvedStackOfACoroutineMarksOnlyOurFrames) {
  verdane::logger::CallStack stack;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, verdane::stack_probe::Probe(&stack), boost::asio::detached);
  io.run();
  const std::vector<verdane::logger::StackFrame> frames = verdane::logger::ResolveStack(stack);

  int own = 0;
  int library = 0;
  for (const auto& frame : frames) {
    const std::string& name = frame.function;
    if (name.find("stack_probe::") != std::string::npos && !name.starts_with("boost") &&
        !name.starts_with("std::")) {
      EXPECT_TRUE(frame.inApp) << name;
      ++own;
    } else if (name.empty() || name.starts_with("boost") || name.starts_with("std::")) {
      EXPECT_FALSE(frame.inApp) << name;
      ++library;
    }
  }
  // Capture and the coroutine's body at least (an optimiser may fold the lambda into the body);
  // the machinery of asio beneath them.
  EXPECT_GE(own, 2);
  EXPECT_GT(library, 0);
}

}  // namespace
}  // namespace logger_test
