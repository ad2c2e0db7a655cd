// The SDK's JSON tree and its object wrapper.
#include "Json/CJson.h"
#include "Json/CJsonObject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string print(cJSON *item, bool formatted = false)
{
    char *text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    std::string s = text ? text : "<null>";
    cJSON_FreeText(text);
    return s;
}

// Parses, prints compact, frees.
std::string roundTrip(const char *text)
{
    const char *err = nullptr;
    cJSON *item = cJSON_Parse(text, &err);
    if (!item) {
        return std::string("error at ") + (err ? err : "?");
    }
    std::string s = print(item);
    cJSON_Delete(item);
    return s;
}

TEST(ZvlJson, CompactAndFormattedPrinting)
{
    const char *text = R"({"a":1,"b":[1,2,3],"c":{"d":"x"},"e":[],"f":{}})";
    cJSON *item = cJSON_Parse(text, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(print(item), text);
    EXPECT_EQ(print(item, true), "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2, 3],\n\t\"c\":\t{\n\t\t\"d\":\t\"x\"\n\t},"
                                 "\n\t\"e\":\t[],\n\t\"f\":\t{\n\t}\n}");
    cJSON_Delete(item);
}

TEST(ZvlJson, NumbersRoundTrip)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"-2147483649", "-2147483649"},
        {"4294967296", "4294967296"},
        {"18446744073709551615", "18446744073709551615"},
        {"-2147483648", "-2147483648"},
        {"4294967295", "4294967295"},
        {"0123", "123"},
        {"-0", "0"},
        {"-", "0"},
        {"1.5", "1.5000000000000000"},
        {"-1.5", "-1.5000000000000000"},
        {"-2.25E+1", "-22.5000000000000000"},
        {"1e5", "100000.0000000000000000"},
        {"1e0", "1"},
        {"1.", "1"},
        {"[1.]", "error at .]"},
        {"[.5]", "error at .5]"},
        {".5", "error at .5"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
    }
    cJSON *big = cJSON_Parse("18446744073709551615", nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, cJSON_Int);
    EXPECT_DOUBLE_EQ(big->valuedouble, 18446744073709551615.0);
    cJSON_Delete(big);
}

TEST(ZvlJson, TextEscapes)
{
    const struct {
        const char *in;
        std::string value;
    } cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud840\udc00")", "\xF0\xA0\x80\x80"},
        {R"("a\u0000b")", "ab"},
        {R"("\udc00x")", "x"},
        {R"("\/")", "/"},
        {R"("\b\f\n\r\t\q")", "\b\f\n\r\tq"},
        {"\"unterminated", "unterminated"},
    };
    for (const auto &c : cases) {
        cJSON *item = cJSON_Parse(c.in, nullptr);
        ASSERT_NE(item, nullptr) << c.in;
        EXPECT_EQ(std::string(item->valuestring), c.value) << c.in;
        cJSON_Delete(item);
    }
    cJSON *s = cJSON_CreateString("\x01/\x7F\"\\");
    EXPECT_EQ(print(s), "\"\\u0001/\x7F\\\"\\\\\"");
    cJSON_Delete(s);
}

TEST(ZvlJson, ParseErrorsAndTrailingText)
{
    EXPECT_EQ(roundTrip(R"({"a" 1})"), "error at 1}");
    EXPECT_EQ(roundTrip("[1,2"), "error at ");
    EXPECT_EQ(roundTrip("[1] trailing"), "[1]");
    EXPECT_EQ(roundTrip("nullx"), "null");
    EXPECT_EQ(roundTrip("@"), "error at @");
    const char *err = "not touched";
    cJSON *ok = cJSON_Parse("true", &err);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(err, nullptr);
    cJSON_Delete(ok);
}

TEST(ZvlJson, MembersIgnoreCaseAndIntegersReadBack)
{
    cJSON *doc = cJSON_Parse(R"({"Alpha":-5,"f":1.5,"dup":1,"DUP":2})", nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(cJSON_GetInt(doc, "alpha", 99), -5);
    EXPECT_EQ(cJSON_GetInt(doc, "f", 99), 99);
    EXPECT_EQ(cJSON_GetInt(doc, "missing", 7), 7);
    EXPECT_EQ(cJSON_GetInt(doc, "dup", 0), 1) << "first match wins";
    cJSON_Delete(doc);

    cJSON *minusFive = cJSON_CreateInt(static_cast<uint64_t>(int64_t{-5}), -1);
    EXPECT_EQ(print(minusFive), "-5");
    EXPECT_DOUBLE_EQ(minusFive->valuedouble, -5.0);
    cJSON_Delete(minusFive);
}

TEST(ZvlJson, EditingArraysAndObjects)
{
    cJSON *array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, cJSON_CreateInt(1, -1));
    cJSON_AddItemToArray(array, cJSON_CreateInt(2, -1));
    cJSON_AddItemToArrayHead(array, cJSON_CreateInt(0, -1));
    cJSON_AddItemToArray(array, nullptr);
    EXPECT_EQ(print(array), "[0,1,2]");
    EXPECT_EQ(cJSON_GetArrayItem(array, -3)->valueint, 0u);
    EXPECT_EQ(cJSON_GetArrayItem(array, 3), nullptr);
    cJSON *past = cJSON_CreateInt(9, -1);
    cJSON_ReplaceItemInArray(array, 5, past);
    EXPECT_EQ(print(array), "[0,1,2]");
    cJSON_Delete(past); // not taken
    cJSON_ReplaceItemInArray(array, 1, cJSON_CreateString("one"));
    cJSON_DeleteItemFromArray(array, 0);
    EXPECT_EQ(print(array), "[\"one\",2]");

    cJSON *object = cJSON_CreateObject();
    cJSON_AddItemToObject(object, "x", cJSON_CreateTrue());
    cJSON_AddItemReferenceToObject(object, "arr", array);
    cJSON_ReplaceItemInObject(object, "X", cJSON_CreateNull());
    EXPECT_EQ(print(object), "{\"X\":null,\"arr\":[\"one\",2]}");
    cJSON_Delete(object); // the reference leaves the array alone
    EXPECT_EQ(print(array), "[\"one\",2]");
    cJSON_Delete(array);

    const unsigned int ints[] = {1, 2};
    cJSON *fromInts = cJSON_CreateIntArray(ints, 1, 2);
    EXPECT_EQ(fromInts->child->type, cJSON_Double);
    cJSON_Delete(fromInts);
}

TEST(ZvlJson, AllocationHooksAreUsedAndRestored)
{
    static int allocations = 0;
    cJSON_Hooks hooks{[](size_t n) {
                          ++allocations;
                          return std::malloc(n);
                      },
                      std::free};
    cJSON_InitHooks(&hooks);
    cJSON *item = cJSON_Parse(R"({"a":[1,2]})", nullptr);
    cJSON_Delete(item);
    cJSON_InitHooks(nullptr);
    EXPECT_GT(allocations, 3);
}

using utils::CJsonObject;

TEST(ZvlJsonObject, IntegerMarkingAndTextOfValues)
{
    CJsonObject o;
    ASSERT_TRUE(o.Add("i", int32_t{-5}));
    int64_t i64 = 0;
    double d = 0;
    EXPECT_TRUE(o.Get("i", i64));
    EXPECT_EQ(i64, -5);
    EXPECT_TRUE(o.Get("i", d));
    EXPECT_EQ(d, -5.0);
    EXPECT_EQ(o("i"), "-5");

    CJsonObject a;
    ASSERT_TRUE(a.AddAsFirst(uint64_t{18446744073709551615ull}));
    EXPECT_EQ(a.ToString(), "[18446744073709551615]");

    ASSERT_TRUE(o.Add("half", 0.5));
    ASSERT_TRUE(o.Add("tiny", 0.0000001));
    ASSERT_TRUE(o.Add("huge", 2000000000.0));
    ASSERT_TRUE(o.Add("big", uint64_t{4294967296ull}));
    ASSERT_TRUE(o.Add("yes", true, true));
    EXPECT_EQ(o("half"), "0.500000");
    EXPECT_EQ(o("tiny"), "1.000000e-07");
    EXPECT_EQ(o("huge"), "2.000000e+09");
    EXPECT_EQ(o("big"), "4294967296");
    EXPECT_EQ(o("yes"), "true");
    EXPECT_EQ(o("missing"), "");
    int32_t fromFloat = 0;
    ASSERT_TRUE(o.Add("neg", -2.7));
    EXPECT_TRUE(o.Get("neg", fromFloat));
    EXPECT_EQ(fromFloat, -2);
}

TEST(ZvlJsonObject, ViewsFollowTheParent)
{
    CJsonObject o;
    CJsonObject &placeholder = o["k"];
    EXPECT_TRUE(placeholder.IsEmpty());
    ASSERT_TRUE(o.Add("k", std::string("v")));
    std::string v;
    EXPECT_TRUE(o["k"].IsEmpty() == false);
    EXPECT_EQ(o("k"), "v");

    CJsonObject p;
    CJsonObject &detached = p["sub"];
    detached.Add("x", int32_t{1});
    EXPECT_FALSE(p.KeyExist("sub")) << "a placeholder view does not reach the parent";

    CJsonObject arr("[1,2]");
    EXPECT_EQ(arr[0u]("x"), "");
    ASSERT_TRUE(arr.AddAsFirst(int32_t{0}));
    EXPECT_EQ(arr[0u].ToString(), "0");

    CJsonObject doc(R"({"inner":{"a":1}})");
    ASSERT_TRUE(doc["inner"].Add("b", int32_t{2}));
    EXPECT_EQ(doc.ToString(), R"({"inner":{"a":1,"b":2}})") << "changes through a view reach the tree";
}

TEST(ZvlJsonObject, RefusedChangesSayWhy)
{
    CJsonObject o;
    ASSERT_TRUE(o.Add("Name", std::string("a")));
    EXPECT_FALSE(o.Add("name", std::string("b")));
    EXPECT_EQ(o.GetErrMsg(), "key exists!");

    CJsonObject empty;
    EXPECT_FALSE(o.Add("copy", empty));
    EXPECT_EQ(o.GetErrMsg(), "prase json string error at ");

    CJsonObject parent(R"({"sub":{"a":1}})");
    CJsonObject &view = parent["sub"];
    CJsonObject target;
    EXPECT_FALSE(target.Add("moved", std::move(view)));
    EXPECT_EQ(target.GetErrMsg(),
              "can not move a non-independent(internal) CJsonObject from one to another.");
    EXPECT_EQ(view.ToString(), R"({"a":1})");

    CJsonObject owner(R"({"x":1})");
    ASSERT_TRUE(target.Add("moved", std::move(owner)));
    EXPECT_TRUE(owner.IsEmpty());
    EXPECT_EQ(target.ToString(), R"({"moved":{"x":1}})");

    CJsonObject array("[1]");
    EXPECT_FALSE(array.Add("k", int32_t{1}));
    EXPECT_EQ(array.GetErrMsg(), "not a json object! json array?");
    CJsonObject object("{}");
    EXPECT_FALSE(object.Add(int32_t{1}));
    EXPECT_EQ(object.GetErrMsg(), "not a json array! json object?");
    CJsonObject nothing;
    EXPECT_FALSE(nothing.Replace("k", int32_t{1}));
    EXPECT_EQ(nothing.GetErrMsg(), "json data is null!");
    EXPECT_FALSE(nothing.Parse("{\"a\":"));
    EXPECT_EQ(nothing.GetErrMsg(), "prase json string error at ");
}

TEST(ZvlJsonObject, MoveAssignmentReleasesTheOldTree)
{
    CJsonObject a(R"({"a":1})");
    CJsonObject &view = a["a"];
    (void)view;
    a = CJsonObject(R"([true])");
    EXPECT_TRUE(a.IsArray());
    bool b = false;
    EXPECT_TRUE(a.Get(0, b));
    EXPECT_TRUE(b);
}

TEST(ZvlJsonObject, TraversalOfMemberNames)
{
    CJsonObject o(R"({"x":1,"y":2})");
    std::string key;
    EXPECT_TRUE(o.GetKey(key));
    EXPECT_EQ(key, "x");
    EXPECT_TRUE(o.GetKey(key));
    EXPECT_EQ(key, "y");
    EXPECT_FALSE(o.GetKey(key));
    EXPECT_TRUE(o.GetKey(key));
    EXPECT_EQ(key, "x");
    CJsonObject arr("[1]");
    EXPECT_FALSE(arr.GetKey(key));
}

TEST(ZvlJsonObject, ReadsIntoBuffersAndArrays)
{
    CJsonObject o(R"({"t":"abc","n":null,"list":[1,"two",3.5]})");
    char buf[8] = {};
    EXPECT_TRUE(o.Get("t", buf, 3));
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(buf[3], '\0');
    EXPECT_FALSE(o.Get("t", buf, 2));
    EXPECT_FALSE(o.Get("t", nullptr, 8));
    EXPECT_TRUE(o.IsNull("n"));
    CJsonObject list;
    ASSERT_TRUE(o.Get("list", list));
    EXPECT_EQ(list.GetArraySize(), 3);
    std::string two;
    EXPECT_TRUE(list.Get(1, two));
    EXPECT_EQ(two, "two");
    ASSERT_TRUE(list.Replace(1, int32_t{2}));
    ASSERT_TRUE(list.Delete(0));
    EXPECT_EQ(list.ToString(), "[2,3.5000000000000000]");
    EXPECT_FALSE(list.Replace(9, int32_t{1}));
    EXPECT_TRUE(CJsonObject("[2,3.5]") == list);
}

} // namespace
