// How Start turns a typed handler into an Invoker: the handler's shape read
// from its type alone (arguments, event type, result and error type), the
// event decoded into a fresh value, the result or error encoded for the host.
// A handler of the wrong shape still yields an Invoker, one whose every call
// fails with Problem(). Include lambda/runtime.h rather than this header.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "json/json.h"
#include "lambda/context.h"
#include "lambda/error_record.h"
#include "lambda/invoker.h"

namespace lambda {

namespace detail {

// Detects std::expected and exposes its value and error types; for any other type kIs is false.
template <class T>
struct ExpectedParts {
  static constexpr bool kIs = false;
};
template <class T, class E>
struct ExpectedParts<std::expected<T, E>> {
  static constexpr bool kIs = true;
  using Value = T;
  using Error = E;
};

// Base shared by every known signature: the result type and the argument types as a tuple.
template <class R, class... A>
struct SignatureOf {
  static constexpr bool kKnown = true;
  using Result = R;
  using Args = std::tuple<A...>;
};

// The default is unknown. Shape reports an unknown signature as one whose arguments cannot be
// determined.
template <class F>
struct CallableSignature {
  static constexpr bool kKnown = false;
};
template <class F>
requires requires { &F::operator(); }
// For a class with one non-template operator(), &F::operator() is a member-function pointer, and
// its specialization supplies the signature. An overloaded or template call operator fails the
// requires clause and stays unknown.
struct CallableSignature<F> : CallableSignature<decltype(&F::operator())> {};
template <class R, class... A>
struct CallableSignature<R (*)(A...)> : SignatureOf<R, A...> {};
template <class R, class... A>
struct CallableSignature<R (*)(A...) noexcept> : SignatureOf<R, A...> {};
// The class C is dropped, so a lambda's Args are just the arguments it is called with.
template <class R, class C, class... A>
struct CallableSignature<R (C::*)(A...)> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallableSignature<R (C::*)(A...) const> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallableSignature<R (C::*)(A...) noexcept> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallableSignature<R (C::*)(A...) const noexcept> : SignatureOf<R, A...> {};

// An event qualifies when it is default-constructible and DescribeFields(value), called
// unqualified, yields something with data convertible to const json::TextField* and with a size.
template <class T>
concept DescribesFields = std::default_initializable<T> && requires(T& value) {
  { std::data(DescribeFields(value)) } -> std::convertible_to<const json::TextField*>;
  { std::size(DescribeFields(value)) } -> std::convertible_to<std::size_t>;
};

template <class E>
concept HasMessageMember = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string_view>;
};
template <class E>
concept HasMessageFunction = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string_view>;
};
template <class E>
concept HasWhat = requires(const E& e) {
  { e.what() } -> std::convertible_to<std::string_view>;
};
// Matches pointers and smart pointers: anything that can be dereferenced and tested as a bool.
template <class E>
concept PointsTo = requires(const E& e) {
  *e;
  static_cast<bool>(e);
};

template <class E>
constexpr bool IsErrorType() {
  if constexpr (HasMessageMember<E> || HasMessageFunction<E> || HasWhat<E>) {
    return true;
  } else if constexpr (PointsTo<E>) {
    // A pointer-like error counts when its target does, recursing through each level, e.g.
    // std::unique_ptr<std::runtime_error> qualifies through what().
    return IsErrorType<std::remove_cvref_t<decltype(*std::declval<const E&>())>>();
  } else {
    return false;
  }
}

template <class E>
std::string ErrorMessage(const E& e) {
  if constexpr (HasMessageMember<E>) {
    return std::string(std::string_view(e.message));
  } else if constexpr (HasMessageFunction<E>) {
    return std::string(std::string_view(e.message()));
  } else if constexpr (HasWhat<E>) {
    return std::string(std::string_view(e.what()));
  } else {
    // Members are tried in the same order as in IsErrorType. A pointer-like error recurses into
    // its target, and a null one gives the text null error.
    return e ? ErrorMessage(*e) : std::string("null error");
  }
}

// The kind of the error itself: a pointer's target, a polymorphic value's
// dynamic type.
template <class E>
std::string ErrorKind(const E& e) {
  // The pointer branch is taken only when the error has no message of its own. A null pointer
  // still yields a kind: the static type of its target.
  if constexpr (!(HasMessageMember<E> || HasMessageFunction<E> || HasWhat<E>)&&PointsTo<E>) {
    if (e) return ErrorKind(*e);
    return KindName(typeid(std::remove_cvref_t<decltype(*e)>));
  } else {
    return KindName(typeid(e));
  }
}

// void counts as text because Finish encodes a std::expected<void, E> success as JSON null.
template <class T>
constexpr bool IsText() {
  if constexpr (std::is_void_v<T>) {
    return true;
  } else {
    return std::convertible_to<const T&, std::string_view>;
  }
}

// What a handler of type H looks like, checked on types alone.
template <class H>
struct Shape {
  using Signature = CallableSignature<std::decay_t<H>>;

  static constexpr std::size_t Arity() {
    if constexpr (Signature::kKnown) {
      return std::tuple_size_v<typename Signature::Args>;
    } else {
      return 0;
    }
  }
  template <std::size_t I, class Sig = Signature>  // Sig defers the lookup to use
  using Arg = std::remove_cvref_t<std::tuple_element_t<I, typename Sig::Args>>;

  // Only a first argument that is exactly Context, after removing cv and reference, counts; a
  // single argument of any other type is taken as the event.
  static constexpr bool TakesContext() {
    if constexpr (Signature::kKnown && Arity() >= 1) {
      return std::same_as<Arg<0>, Context>;
    } else {
      return false;
    }
  }
  // Worked cases: (Context, Event) and (Event) take an event; (Context) and () do not.
  static constexpr bool TakesEvent() { return Arity() == 2 || (Arity() == 1 && !TakesContext()); }

  static constexpr bool ResultOk() {
    if constexpr (!Signature::kKnown) {
      return false;
    } else {
      using R = typename Signature::Result;
      if constexpr (!ExpectedParts<R>::kIs) {
        return false;
      } else {
        using T = typename ExpectedParts<R>::Value;
        return IsText<T>() && IsErrorType<typename ExpectedParts<R>::Error>();
      }
    }
  }

  // Handlers with an unknown signature or no event pass here, so that Problem names their real
  // fault instead.
  static constexpr bool EventOk() {
    if constexpr (!Signature::kKnown || !TakesEvent()) {
      return true;
    } else {
      return DescribesFields<Arg<Arity() - 1>>;
    }
  }

  // Allows at most two arguments; with two, the first must be Context, and both the event and the
  // result must pass.
  static constexpr bool kOk = Signature::kKnown && Arity() <= 2 &&
                              (Arity() < 2 || TakesContext()) && EventOk() && ResultOk();

  // Why the shape is wrong, in the order the rules are checked; empty when right.
  static std::string Problem() {
    if constexpr (kOk) {
      return {};
    } else if constexpr (!Signature::kKnown) {
      return "handler's arguments cannot be determined: it must be a function or a callable "
             "with one non-template call operator";
    } else {
      using R = typename Signature::Result;
      if constexpr (Arity() > 2) {
        return "handler takes " + std::to_string(Arity()) +
               " arguments, but it may take at most two: the invocation context and the event";
      } else if constexpr (Arity() == 2 && !TakesContext()) {
        return "handler takes two arguments, but the first is " + DemangledName(typeid(Arg<0>)) +
               ", not the invocation context lambda::Context";
      } else if constexpr (!EventOk()) {
        return "handler's event type " + DemangledName(typeid(Arg<Arity() - 1>)) +
               " does not describe its JSON fields (no DescribeFields for it)";
      } else if constexpr (std::is_void_v<R>) {
        return "handler returns nothing, but it must return a result with an error "
               "(std::expected<std::string, E>)";
      } else if constexpr (!ExpectedParts<R>::kIs) {
        return "handler returns " + DemangledName(typeid(R)) +
               ", but it must return a result with an error (std::expected<std::string, E>)";
      } else if constexpr (!IsErrorType<typename ExpectedParts<R>::Error>()) {
        return "handler's error type " + DemangledName(typeid(typename ExpectedParts<R>::Error)) +
               " has neither a message member nor a what() function";
      } else {
        return "handler's result type " + DemangledName(typeid(typename ExpectedParts<R>::Value)) +
               " is not text";
      }
    }
  }
};

template <class Event>
std::expected<void, json::Error> DecodeEvent(std::string_view payload, Event& event) {
  // fields points into event, which the caller keeps alive until DecodeTextFields returns.
  auto fields = DescribeFields(event);
  // Named once: demangling costs allocations that a warm invocation need not pay.
  static const std::string kind = KindName(typeid(Event));
  return json::DecodeTextFields(
      payload, std::span<const json::TextField>(std::data(fields), std::size(fields)), kind);
}

// The host's view of what a handler returned.
template <class T, class E>
Outcome Finish(const std::expected<T, E>& result) {
  // A failed result becomes an ErrorRecord from ErrorMessage and ErrorKind, so the handler's error
  // type decides both the text and the kind.
  if (!result)
    return std::unexpected(ErrorRecord{ErrorMessage(result.error()), ErrorKind(result.error())});
  // A void success is sent as null. Text is JSON-quoted, so a returned ok reaches the host as "ok"
  // with its quotes.
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    std::string out;
    json::AppendString(out, std::string_view(*result));
    return out;
  }
}

template <class H>
Invoker MakeInvoker(H handler) {
  using S = Shape<H>;
  // A wrong shape still compiles. The problem text is computed once, when the invoker is made, and
  // returned as an Error record on each call.
  if constexpr (!S::kOk) {
    return [problem = S::Problem()](const Context&, std::string_view) -> Outcome {
      return std::unexpected(ErrorRecord{problem, "Error"});
    };
  } else {
    // mutable allows a handler with a non-const call operator. The handler is moved into the
    // closure and lives as long as the Invoker.
    return [handler = std::move(handler)](const Context& context,
                                          std::string_view payload) mutable -> Outcome {
      if constexpr (S::Arity() == 0) {
        return Finish(std::invoke(handler));
      } else if constexpr (!S::TakesEvent()) {
        return Finish(std::invoke(handler, context));
      } else {
        using Event = typename S::template Arg<S::Arity() - 1>;
        // A fresh value-initialized event is made for each call, so nothing carries over between
        // invocations, and fields absent from the payload keep their defaults.
        Event event{};
        // On a decode failure the JSON error's message and kind are returned and the handler is
        // never called.
        if (auto decoded = DecodeEvent(payload, event); !decoded) {
          return std::unexpected(ErrorRecord{decoded.error().message, decoded.error().kind});
        }
        if constexpr (S::Arity() == 1) {
          // The event is moved when the handler accepts an rvalue. Otherwise it is passed as an
          // lvalue, which suits a handler taking Event&.
          if constexpr (std::is_invocable_v<H&, Event&&>) {
            return Finish(std::invoke(handler, std::move(event)));
          } else {
            return Finish(std::invoke(handler, event));
          }
        } else if constexpr (std::is_invocable_v<H&, const Context&, Event&&>) {
          return Finish(std::invoke(handler, context, std::move(event)));
        } else {
          return Finish(std::invoke(handler, context, event));
        }
      }
    };
  }
}

}  // namespace detail

}  // namespace lambda
