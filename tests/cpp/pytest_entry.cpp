// The method entries and the borrow guards, exercised inside an embedded interpreter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "python/entry.h"
#include "python/network.h"
#include "python/object.h"

using namespace pelmor;
using namespace pelmor::py;

namespace {

// The pending exception's type and str(), cleared.
std::pair<PyObject*, std::string> take_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // PyErr_Fetch hands back new references and clears the indicator, so the next test starts with
  // no pending error; normalizing turns a raw value into an exception instance, so str() gives its
  // message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (value) {
    Ref s = Ref::steal(PyObject_Str(value));
    text = std::string(utf8(s.get()));
  }
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (type) Py_DECREF(type);  // the exception classes involved are immortal enough for the test's lifetime
  return {type, text};
}

// The tests check that a throwing body makes this return nullptr with a Python error left pending
// for take_error, while a body that returns normally yields None.
template <class F>
PyObject* run(F f) {
  return trap([&]() -> Ref {
    f();
    return none();
  });
}

}  // namespace

// The panic type derives from BaseException but not Exception, so a Python `except Exception`
// handler does not catch it.
TEST(Entry, InvariantFailureBecomesPanicExceptionOutsideException) {
  EXPECT_EQ(run([] { invariant_failed("trip index 3 out of range"); }), nullptr);
  auto [type, text] = take_error();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(text, "trip index 3 out of range");
  EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_BaseException));
  EXPECT_FALSE(PyErr_GivenExceptionMatches(type, PyExc_Exception));
  // The fetched type must itself be a class object, whose type is `type`.
  EXPECT_EQ(type_name(type), "type");
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  EXPECT_EQ(utf8(name.get()), "PanicException");
}

TEST(Entry, EveryOtherExceptionIsConverted) {
  struct Case {
    const char* name;
    std::function<void()> body;
    PyObject* type;
    std::string text;
  };
  // KeyError's str() shows its single argument quoted, and bad_alloc becomes a MemoryError with no
  // message; a null type marks the case that must land outside Exception, like an invariant
  // failure.
  const Case cases[] = {
      {"user value error", [] { value_error("unknown distance provenance 'x'"); }, PyExc_ValueError,
       "unknown distance provenance 'x'"},
      {"key error keeps its text as args[0]", [] { key_error("unknown stop_id 'A'"); }, PyExc_KeyError,
       "\"unknown stop_id 'A'\""},
      {"bad_alloc", [] { throw std::bad_alloc(); }, PyExc_MemoryError, ""},
      {"other std::exception", [] { throw std::runtime_error("boom"); }, nullptr, "boom"},
      {"Python error already set",
       [] {
         // throw_set must keep the error already set rather than replace it.
         PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
         throw_set();
       },
       PyExc_OverflowError, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.body), nullptr) << c.name;
    auto [type, text] = take_error();
    ASSERT_NE(type, nullptr) << c.name;
    if (c.type)
      EXPECT_TRUE(PyErr_GivenExceptionMatches(type, c.type)) << c.name;
    else
      EXPECT_FALSE(PyErr_GivenExceptionMatches(type, PyExc_Exception)) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(Borrow, SharedAndExclusiveExcludeEachOther) {
  Ref obj = create_transport_network_object(std::make_unique<PyNetwork>(Network{}));
  // This baseline shows at the end whether any borrow kept a reference.
  Py_ssize_t refs = Py_REFCNT(obj.get());
  auto message_of = [](auto make) {
    try {
      make();
    } catch (const UserError& e) {
      EXPECT_EQ(e.kind, UserError::Kind::Runtime);
      return e.message;
    }
    return std::string("no error");
  };
  {
    SharedBorrow a(obj.get());
    SharedBorrow b(obj.get());
    // Two shared borrows coexist, each holding one reference on the object.
    EXPECT_EQ(Py_REFCNT(obj.get()), refs + 2);
    EXPECT_EQ(message_of([&] { ExclusiveBorrow w(obj.get()); }), "Already borrowed");
  }
  {
    ExclusiveBorrow w(obj.get());
    EXPECT_EQ(message_of([&] { SharedBorrow r(obj.get()); }), "Already mutably borrowed");
    EXPECT_EQ(message_of([&] { ExclusiveBorrow w2(obj.get()); }), "Already borrowed");
  }
  // Once both scopes end, an exclusive borrow succeeds again and the count is back at the
  // baseline, so the destructors release both the borrow and the reference.
  EXPECT_EQ(message_of([&] { ExclusiveBorrow w(obj.get()); }), "no error");
  EXPECT_EQ(Py_REFCNT(obj.get()), refs);
}

// A borrow of any other object fails with a Type error naming both types.
TEST(Borrow, RefusesOtherObjects) {
  Ref other = integer(5);
  try {
    SharedBorrow b(other.get());
    ADD_FAILURE() << "borrowed an int";
  } catch (const UserError& e) {
    EXPECT_EQ(e.kind, UserError::Kind::Type);
    EXPECT_EQ(e.message, "'int' object cannot be converted to 'TransportNetwork'");
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The interpreter must be up before any test calls the C API, and it is shut down only after all
  // tests finish.
  Py_Initialize();
  int rc = RUN_ALL_TESTS();
  Py_Finalize();
  return rc;
}
