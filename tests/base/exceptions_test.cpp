/*
 * Checks that each raise function throws its own exception type with the right number and finished
 * message. The Catch helper runs a raising lambda and turns the caught exception into a pair, so
 * that type, number and text are tested in one comparison. Arguments are filled into a message
 * text looked up by number, and the tests also cover missing arguments, missing texts and
 * arguments that look like format placeholders.
 */
#include "base/exceptions.h"

#include <gtest/gtest.h>

#include <string>

namespace tabulon {
namespace {

// Runs raise, which must throw E; returns the caught exception's number and
// message.
template <typename E, typename F>
std::pair<int, std::string> Catch(F raise) {
  // The handler for E comes first and also takes types derived from E, so naming a base class
  // tests only that relation. After a failure the result is 0 with an empty text, which the
  // caller's comparison then reports as well.
  try {
    raise();
  } catch (const E& e) {
    return {e.ErrorNumber(), e.what()};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST(ExceptionsTest, ComponentErrorWrapsTheTextWithItsNumber) {
  // The component texts end with the number in hexadecimal and decimal: 1285 = 5 * 256 + 5 is
  // $505, and 1290 is $50a.
  EXPECT_EQ(Catch<EkvServerComponentError>([] { RaiseComponentError(1285); }),
            std::make_pair(1285, std::string("Korvid: This object must be inactive before performing this "
                                             "operation. [$505/1285]")));
  EXPECT_EQ(Catch<EkvServerComponentError>([] { RaiseComponentError(1290, {"aTimerEvent", "TkvThreadPool"}); }),
            std::make_pair(1290, std::string("Korvid: Parameter aTimerEvent must be specified for "
                                             "TkvThreadPool. [$50a/1290]")));
}

TEST(ExceptionsTest, ServerGeneralAndClientErrorsCarryTheirNumbersAndTexts) {
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(149, {"PLAYLOG", "STATION1"}); }),
            std::make_pair(149, std::string("Table PLAYLOG does not exist within database STATION1")));
  EXPECT_EQ(Catch<EkvException>([] { RaiseGeneralError(0x101, {512}); }),
            std::make_pair(0x101, std::string("Temporary storage is full, reaching 512 MB in size. More "
                                              "space may need to be allocated.")));
  EXPECT_EQ(Catch<EkvClientException>([] { RaiseClientError(1024, {"import.sch"}); }),
            std::make_pair(1024, std::string("Schema file import.sch not found")));

  // A general error is a plain EkvException, not a server exception.
  try {
    // The server handler stands before the general one because handlers are tried in order. Placed
    // second, it could not catch a server exception that the general handler accepts too.
    RaiseGeneralError(0x72);
  } catch (const EkvServerException&) {
    ADD_FAILURE() << "general error raised as a server exception";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 0x72);
  }
}

TEST(ExceptionsTest, WithoutArgumentsTheTextIsUsedAsItIs) {
  // With no arguments the text is not formatted at all, so its placeholders stay visible instead
  // of turning into markers for missing values.
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(1); }).second,
            "INTERNAL: File could not be opened [%s, error %d, %s]");
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(199); }).second, "The disk is out of free space");
}

TEST(ExceptionsTest, NumberWithoutTextRaisesWithEmptyMessage) {
  // The number must survive even when no text belongs to it, whether it lies between valid numbers
  // or is negative. An argument given for it is ignored.
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(114, {"x"}); }), std::make_pair(114, std::string()));
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(-3); }), std::make_pair(-3, std::string()));
}

TEST(ExceptionsTest, ArgumentsAreNeverReadAsFormat) {
  // The argument is inserted as plain text and not scanned again, so its own percent signs neither
  // use up arguments nor change the result.
  EXPECT_EQ(Catch<EkvServerException>([] { RaiseServerError(147, {"/data/%s%n%d"}); }).second,
            "Path [/data/%s%n%d] does not exist");
}

TEST(ExceptionsTest, WinsockErrorIsFormattedIntoTheGeneralText) {
  const auto [number, message] = Catch<EkvWinsockException>([] { RaiseWinsockError(10061); });
  EXPECT_EQ(number, 10061);
  EXPECT_EQ(message,
            "Winsock communications: Unexpected Winsock error 10061/$274d [The attempt to connect was "
            "forcibly refused]");
  // An unknown code keeps its number, 12345 = $3039, and leaves the brackets empty. Catching it as
  // EkvCommsException shows that code for communication errors in general also receives Winsock
  // errors.
  EXPECT_EQ(Catch<EkvCommsException>([] { RaiseWinsockError(12345); }).second,
            "Winsock communications: Unexpected Winsock error 12345/$3039 []");
}

TEST(ExceptionsTest, InternalErrorIsAnEngineExceptionNumberedZero) {
  EXPECT_EQ(Catch<EkvInternalError>([] { RaiseInternalError("cursor list out of step"); }),
            std::make_pair(0, std::string("cursor list out of step")));
}

}  // namespace
}  // namespace tabulon
