// Fields of modem answer lines, read the way the SIM and modem code reads them.
#include "app/fields.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// An exact-size heap copy, so that reading past the terminator is caught by the
// address sanitizer build.
std::unique_ptr<char[]> exact_copy(const char* text) {
    size_t n = strlen(text) + 1;
    std::unique_ptr<char[]> buf(new char[n]);
    memcpy(buf.get(), text, n);
    return buf;
}

struct IntField {
    int rc;
    int value;
};

struct IntCase {
    const char* line;
    int start_rc;
    std::vector<IntField> fields;  // then one more call returns -1 and leaves out alone
};

TEST(FieldsTest, IntegerFieldsOfAnswerLines) {
    const IntCase cases[] = {
        {"+EUICC: 0,0,1", 0, {{0, 0}, {0, 0}, {0, 1}}},
        {"+ECIND: 2,-15, 7 ", 0, {{0, 2}, {0, -15}, {0, 7}}},
        {"+X: abc,5", 0, {{-1, 0}, {0, 5}}},  // no digits: 0 stored, -1 returned
        {"+X: 12abc", 0, {{0, 12}}},          // digits then junk still count
        {"+X: 1,", 0, {{0, 1}, {-1, 0}}},     // an empty last field
        {"+X:", 0, {{-1, 0}}},                // nothing after the colon
        {"+X: 99999999999,-99999999999", 0, {{0, INT_MAX}, {0, INT_MIN}}},
        {"OK", -1, {}},  // no colon: cursor cleared
        {"", -1, {}},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto buf = exact_copy(c.line);
        char* cursor = buf.get();
        EXPECT_EQ(tok_start(&cursor), c.start_rc);
        if (c.start_rc != 0) {
            EXPECT_EQ(cursor, nullptr);
        }
        for (const IntField& f : c.fields) {
            int out = 4242;
            EXPECT_EQ(tok_next_int(&cursor, &out), f.rc);
            EXPECT_EQ(out, f.value);
        }
        int out = 4242;
        EXPECT_EQ(tok_next_int(&cursor, &out), -1);
        EXPECT_EQ(out, 4242);
    }
}

TEST(FieldsTest, TextFieldsAreCutInPlaceAndSkipLeadingBlanks) {
    struct TextCase {
        const char* line;
        std::vector<std::string> fields;  // then null
    };
    const TextCase cases[] = {
        {"+CPIN: \t READY", {"READY"}},
        {"+COPS: 0,2,\"46000\"\r\n", {"0", "2", "\"46000\"\r\n"}},
        {"+X: a ,\n b,,", {"a ", "b", "", ""}},
        {"+X: ", {""}},
        {"a:b:c", {"b:c"}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto buf = exact_copy(c.line);
        char* const begin = buf.get();
        char* const end = begin + strlen(c.line);
        char* cursor = begin;
        ASSERT_EQ(tok_start(&cursor), 0);
        for (const std::string& want : c.fields) {
            char* field = tok_next(&cursor);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(std::string(field), want);
            EXPECT_GE(field, begin);
            EXPECT_LE(field, end);  // the field lies inside the caller's buffer
        }
        EXPECT_EQ(tok_next(&cursor), nullptr);
        EXPECT_EQ(cursor, nullptr);
    }
}

TEST(FieldsTest, NullCursorIsTheEndForEveryFunction) {
    char* cursor = nullptr;
    int out = 7;
    EXPECT_EQ(tok_start(&cursor), -1);
    EXPECT_EQ(tok_next(&cursor), nullptr);
    EXPECT_EQ(tok_next_int(&cursor, &out), -1);
    EXPECT_EQ(out, 7);
}

}  // namespace
