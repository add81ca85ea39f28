#pragma once

// `continuation(token)`: the completion of an operation started with this token continues
// the task that started it. When the operation completes at once (a socket or terminal
// that could take or give the bytes right away), the runtime then runs the completion
// next on the same thread, instead of queueing it for all threads and waking another
// one to take it: on a runtime of several threads that wake-up, paid for every frame and
// every keystroke, is most of what a terminal stream costs.
//
// The same completion token otherwise: the handler keeps its executor, allocator and
// cancellation slot, so a coroutine resumes exactly where it would have.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace trovik::server {

template <class Token>
struct continuation_t {
  Token token;
};

template <class Token>
continuation_t<std::decay_t<Token>> continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
struct continuation_handler {
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  Handler handler;
};

// Asio asks a handler through this hook whether it continues the current task.
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace detail
}  // namespace trovik::server

template <class Token, class... Signatures>
struct boost::asio::async_result<trovik::server::continuation_t<Token>, Signatures...>
    : boost::asio::async_result<Token, Signatures...> {
  template <class Initiation>
  struct init_wrapper {
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          trovik::server::detail::continuation_handler<std::decay_t<Handler>>{
              std::forward<Handler>(handler)},
          std::forward<Args>(args)...);
    }
    Initiation initiation;
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return boost::asio::async_result<Token, Signatures...>::initiate(
        init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, trovik::server::detail::continuation_handler<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const trovik::server::detail::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const trovik::server::detail::continuation_handler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
