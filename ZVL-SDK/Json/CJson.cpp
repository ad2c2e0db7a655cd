#include "Json/CJson.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

void *(*jsonMalloc)(size_t) = std::malloc;
void (*jsonFree)(void *) = std::free;

char *jsonStrdup(const char *s)
{
    const size_t len = std::strlen(s) + 1;
    char *copy = static_cast<char *>(jsonMalloc(len));
    if (copy) {
        std::memcpy(copy, s, len);
    }
    return copy;
}

cJSON *newItem()
{
    cJSON *node = static_cast<cJSON *>(jsonMalloc(sizeof(cJSON)));
    if (node) {
        std::memset(node, 0, sizeof(cJSON));
        node->sign = -1;
    }
    return node;
}

int lowerCompare(const char *s1, const char *s2)
{
    if (!s1) {
        return s1 == s2 ? 0 : 1;
    }
    if (!s2) {
        return 1;
    }
    for (; std::tolower(static_cast<unsigned char>(*s1)) ==
           std::tolower(static_cast<unsigned char>(*s2));
         ++s1, ++s2) {
        if (*s1 == 0) {
            return 0;
        }
    }
    return std::tolower(static_cast<unsigned char>(*s1)) -
           std::tolower(static_cast<unsigned char>(*s2));
}

const char *skip(const char *in)
{
    while (in && *in && static_cast<unsigned char>(*in) <= 32) {
        ++in;
    }
    return in;
}

// ---------------------------------------------------------------- parsing

struct Parser {
    const char *errorAt = nullptr;

    const char *fail(const char *at)
    {
        errorAt = at;
        return nullptr;
    }

    const char *parseValue(cJSON *item, const char *value);

    const char *parseNumber(cJSON *item, const char *num)
    {
        int sign = 1;
        uint64_t intPart = 0;
        double digitValue = 0;
        double fraction = 0;
        double scale = 1;
        int fractionDigits = 0;
        int exponent = 0;
        int exponentSign = 1;
        if (*num == '-') {
            sign = -1;
            ++num;
        }
        if (*num == '0') {
            ++num;
        }
        while (*num >= '0' && *num <= '9') {
            intPart = intPart * 10 + static_cast<uint64_t>(*num - '0');
            digitValue = digitValue * 10 + (*num - '0');
            ++num;
        }
        if (*num == '.' && num[1] >= '0' && num[1] <= '9') {
            ++num;
            while (*num >= '0' && *num <= '9') {
                scale *= 0.1;
                fraction += (*num - '0') * scale;
                digitValue = digitValue * 10 + (*num - '0');
                ++fractionDigits;
                ++num;
            }
        }
        if (*num == 'e' || *num == 'E') {
            ++num;
            if (*num == '+') {
                ++num;
            } else if (*num == '-') {
                exponentSign = -1;
                ++num;
            }
            while (*num >= '0' && *num <= '9') {
                exponent = exponent * 10 + (*num - '0');
                ++num;
            }
        }
        const int signedExponent = exponentSign * exponent;
        item->sign = sign;
        if (fractionDigits == 0 && signedExponent == 0) {
            item->type = cJSON_Int;
            item->valueint = sign == -1 ? (0 - intPart) : intPart;
            item->valuedouble = sign == -1 ? static_cast<double>(static_cast<int64_t>(item->valueint))
                                           : static_cast<double>(item->valueint);
            return num;
        }
        item->type = cJSON_Double;
        const double sum = static_cast<double>(intPart) + fraction;
        double value;
        if (signedExponent != 0) {
            const double digits = fractionDigits ? digitValue : static_cast<double>(intPart);
            value = sign * digits * std::pow(10.0, signedExponent - fractionDigits);
        } else {
            value = sign * sum;
        }
        item->valuedouble = value;
        std::printf("subscale = %d, signsubscale = %d, s = %.16f\n", exponent, exponentSign, sum);
        std::printf("d = %.16f, base = %.16f, valuedouble = %.16f\n", value, digitValue, value);
        return num;
    }

    static unsigned parseHex4(const char *str, const char **end)
    {
        unsigned h = 0;
        bool ok = true;
        int i = 0;
        for (; i < 4 && str[i]; ++i) {
            const char c = str[i];
            h <<= 4;
            if (c >= '0' && c <= '9') {
                h += static_cast<unsigned>(c - '0');
            } else if (c >= 'A' && c <= 'F') {
                h += static_cast<unsigned>(10 + c - 'A');
            } else if (c >= 'a' && c <= 'f') {
                h += static_cast<unsigned>(10 + c - 'a');
            } else {
                ok = false;
            }
        }
        *end = str + i;
        return ok && i == 4 ? h : 0;
    }

    static void appendUtf8(std::string &out, unsigned uc)
    {
        if (uc < 0x80) {
            out.push_back(static_cast<char>(uc));
        } else if (uc < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (uc >> 6)));
            out.push_back(static_cast<char>(0x80 | (uc & 0x3F)));
        } else if (uc < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (uc >> 12)));
            out.push_back(static_cast<char>(0x80 | ((uc >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (uc & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (uc >> 18)));
            out.push_back(static_cast<char>(0x80 | ((uc >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((uc >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (uc & 0x3F)));
        }
    }

    // str points at the opening quote; text running into the end of the input is accepted.
    const char *parseString(char **out, const char *str)
    {
        std::string text;
        const char *ptr = str + 1;
        while (*ptr && *ptr != '"') {
            if (*ptr != '\\') {
                text.push_back(*ptr++);
                continue;
            }
            ++ptr;
            if (!*ptr) {
                break;
            }
            switch (*ptr) {
            case 'b': text.push_back('\b'); ++ptr; break;
            case 'f': text.push_back('\f'); ++ptr; break;
            case 'n': text.push_back('\n'); ++ptr; break;
            case 'r': text.push_back('\r'); ++ptr; break;
            case 't': text.push_back('\t'); ++ptr; break;
            case 'u': {
                const char *after = nullptr;
                unsigned uc = parseHex4(ptr + 1, &after);
                ptr = after;
                if ((uc >= 0xDC00 && uc <= 0xDFFF) || uc == 0) {
                    break;
                }
                if (uc >= 0xD800 && uc <= 0xDBFF) {
                    if (ptr[0] != '\\' || ptr[1] != 'u') {
                        break;
                    }
                    const unsigned uc2 = parseHex4(ptr + 2, &after);
                    ptr = after;
                    if (uc2 < 0xDC00 || uc2 > 0xDFFF) {
                        break;
                    }
                    uc = 0x10000 + (((uc & 0x3FF) << 10) | (uc2 & 0x3FF));
                }
                appendUtf8(text, uc);
                break;
            }
            default: text.push_back(*ptr++); break;
            }
        }
        if (*ptr == '"') {
            ++ptr;
        }
        char *copy = static_cast<char *>(jsonMalloc(text.size() + 1));
        if (!copy) {
            return fail(str);
        }
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *out = copy;
        return ptr;
    }

    const char *parseArray(cJSON *item, const char *value)
    {
        item->type = cJSON_Array;
        value = skip(value + 1);
        if (*value == ']') {
            return value + 1;
        }
        cJSON *child = newItem();
        if (!child) {
            return fail(value);
        }
        item->child = child;
        value = skip(parseValue(child, skip(value)));
        if (!value) {
            return nullptr;
        }
        while (*value == ',') {
            cJSON *next = newItem();
            if (!next) {
                return fail(value);
            }
            child->next = next;
            next->prev = child;
            child = next;
            value = skip(parseValue(child, skip(value + 1)));
            if (!value) {
                return nullptr;
            }
        }
        if (*value == ']') {
            return value + 1;
        }
        return fail(value);
    }

    const char *parseObject(cJSON *item, const char *value)
    {
        item->type = cJSON_Object;
        value = skip(value + 1);
        if (*value == '}') {
            return value + 1;
        }
        cJSON *child = newItem();
        if (!child) {
            return fail(value);
        }
        item->child = child;
        if (!(value = parseMember(child, value))) {
            return nullptr;
        }
        while (*value == ',') {
            cJSON *next = newItem();
            if (!next) {
                return fail(value);
            }
            child->next = next;
            next->prev = child;
            child = next;
            if (!(value = parseMember(child, skip(value + 1)))) {
                return nullptr;
            }
        }
        if (*value == '}') {
            return value + 1;
        }
        return fail(value);
    }

    const char *parseMember(cJSON *child, const char *value)
    {
        value = skip(value);
        if (*value != '"') {
            return fail(value);
        }
        value = skip(parseString(&child->string, value));
        if (!value) {
            return nullptr;
        }
        if (*value != ':') {
            return fail(value);
        }
        return skip(parseValue(child, skip(value + 1)));
    }
};

const char *Parser::parseValue(cJSON *item, const char *value)
{
    if (!value) {
        return nullptr;
    }
    if (!std::strncmp(value, "null", 4)) {
        item->type = cJSON_NULL;
        return value + 4;
    }
    if (!std::strncmp(value, "false", 5)) {
        item->type = cJSON_False;
        return value + 5;
    }
    if (!std::strncmp(value, "true", 4)) {
        item->type = cJSON_True;
        item->valueint = 1;
        return value + 4;
    }
    if (*value == '"') {
        item->type = cJSON_String;
        return parseString(&item->valuestring, value);
    }
    if (*value == '-' || (*value >= '0' && *value <= '9')) {
        return parseNumber(item, value);
    }
    if (*value == '[') {
        return parseArray(item, value);
    }
    if (*value == '{') {
        return parseObject(item, value);
    }
    return fail(value);
}

// ---------------------------------------------------------------- printing

struct Printer {
    std::string out;

    void string(const char *str)
    {
        if (!str) {
            return;
        }
        out.push_back('"');
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(str); *p; ++p) {
            switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*p < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(*p));
                }
            }
        }
        out.push_back('"');
    }

    void number(const cJSON *item)
    {
        char buf[64];
        if (item->type == cJSON_Int) {
            if (item->sign == -1) {
                const int64_t v = static_cast<int64_t>(item->valueint);
                if (v >= INT_MIN && v <= INT_MAX) {
                    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
                } else {
                    std::snprintf(buf, sizeof buf, "%" PRId64, v);
                }
            } else if (item->valueint <= UINT_MAX) {
                std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(item->valueint));
            } else {
                std::snprintf(buf, sizeof buf, "%" PRIu64, item->valueint);
            }
            out += buf;
            return;
        }
        // The fixed form of a large value is longer than any small buffer; size it to the value.
        const int n = std::snprintf(buf, sizeof buf, "%.16f", item->valuedouble);
        if (n < static_cast<int>(sizeof buf)) {
            out += buf;
            return;
        }
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::snprintf(big.data(), big.size(), "%.16f", item->valuedouble);
        out.append(big.data(), static_cast<size_t>(n));
    }

    void value(const cJSON *item, int depth, bool fmt)
    {
        switch (item->type & 255) {
        case cJSON_NULL: out += "null"; break;
        case cJSON_False: out += "false"; break;
        case cJSON_True: out += "true"; break;
        case cJSON_Int:
        case cJSON_Double: number(item); break;
        case cJSON_String: string(item->valuestring); break;
        case cJSON_Array: array(item, depth, fmt); break;
        case cJSON_Object: object(item, depth, fmt); break;
        default: break;
        }
    }

    void array(const cJSON *item, int depth, bool fmt)
    {
        out.push_back('[');
        for (const cJSON *child = item->child; child; child = child->next) {
            value(child, depth + 1, fmt);
            if (child->next) {
                out += fmt ? ", " : ",";
            }
        }
        out.push_back(']');
    }

    void object(const cJSON *item, int depth, bool fmt)
    {
        if (!item->child) {
            if (fmt) {
                out += "{\n";
                out.append(static_cast<size_t>(depth), '\t');
                out.push_back('}');
            } else {
                out += "{}";
            }
            return;
        }
        out.push_back('{');
        if (fmt) {
            out.push_back('\n');
        }
        for (const cJSON *child = item->child; child; child = child->next) {
            if (fmt) {
                out.append(static_cast<size_t>(depth + 1), '\t');
            }
            string(child->string);
            out.push_back(':');
            if (fmt) {
                out.push_back('\t');
            }
            value(child, depth + 1, fmt);
            if (child->next) {
                out.push_back(',');
            }
            if (fmt) {
                out.push_back('\n');
            }
        }
        if (fmt) {
            out.append(static_cast<size_t>(depth), '\t');
        }
        out.push_back('}');
    }
};

char *print(cJSON *item, bool fmt)
{
    if (!item) {
        return nullptr;
    }
    try {
        Printer p;
        p.value(item, 0, fmt);
        char *text = static_cast<char *>(jsonMalloc(p.out.size() + 1));
        if (text) {
            std::memcpy(text, p.out.c_str(), p.out.size() + 1);
        }
        return text;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void suffixObject(cJSON *prev, cJSON *item)
{
    prev->next = item;
    item->prev = prev;
}

cJSON *createReference(cJSON *item)
{
    cJSON *ref = newItem();
    if (!ref) {
        return nullptr;
    }
    std::memcpy(ref, item, sizeof(cJSON));
    ref->string = nullptr;
    ref->type |= cJSON_IsReference;
    ref->next = ref->prev = nullptr;
    return ref;
}

} // namespace

void cJSON_InitHooks(cJSON_Hooks *hooks)
{
    if (!hooks) {
        jsonMalloc = std::malloc;
        jsonFree = std::free;
        return;
    }
    jsonMalloc = hooks->malloc_fn ? hooks->malloc_fn : std::malloc;
    jsonFree = hooks->free_fn ? hooks->free_fn : std::free;
}

cJSON *cJSON_Parse(const char *value, const char **errorPosition)
{
    if (errorPosition) {
        *errorPosition = nullptr;
    }
    if (!value) {
        return nullptr;
    }
    cJSON *c = newItem();
    if (!c) {
        return nullptr;
    }
    Parser parser;
    const char *end = nullptr;
    try {
        end = parser.parseValue(c, skip(value));
    } catch (const std::bad_alloc &) {
        end = nullptr;
        parser.errorAt = value;
    }
    if (!end) {
        cJSON_Delete(c);
        if (errorPosition) {
            *errorPosition = parser.errorAt;
        }
        return nullptr;
    }
    return c;
}

char *cJSON_Print(cJSON *item) { return print(item, true); }
char *cJSON_PrintUnformatted(cJSON *item) { return print(item, false); }

void cJSON_FreeText(char *text)
{
    if (text) {
        jsonFree(text);
    }
}

void cJSON_Delete(cJSON *c)
{
    while (c) {
        cJSON *next = c->next;
        if (!(c->type & cJSON_IsReference) && c->child) {
            cJSON_Delete(c->child);
        }
        if (!(c->type & cJSON_IsReference) && c->valuestring) {
            jsonFree(c->valuestring);
        }
        if (c->string) {
            jsonFree(c->string);
        }
        jsonFree(c);
        c = next;
    }
}

int cJSON_GetArraySize(cJSON *array)
{
    int n = 0;
    for (cJSON *c = array ? array->child : nullptr; c; c = c->next) {
        ++n;
    }
    return n;
}

cJSON *cJSON_GetArrayItem(cJSON *array, int item)
{
    cJSON *c = array ? array->child : nullptr;
    while (c && item > 0) {
        --item;
        c = c->next;
    }
    return c;
}

cJSON *cJSON_GetObjectItem(cJSON *object, const char *name)
{
    cJSON *c = object ? object->child : nullptr;
    while (c && lowerCompare(c->string, name)) {
        c = c->next;
    }
    return c;
}

void cJSON_AddItemToArray(cJSON *array, cJSON *item)
{
    if (!item || !array) {
        return;
    }
    cJSON *c = array->child;
    if (!c) {
        array->child = item;
        return;
    }
    while (c->next) {
        c = c->next;
    }
    suffixObject(c, item);
}

void cJSON_AddItemToArrayHead(cJSON *array, cJSON *item)
{
    if (!item || !array) {
        return;
    }
    cJSON *c = array->child;
    array->child = item;
    item->prev = nullptr;
    item->next = c;
    if (c) {
        c->prev = item;
    }
}

void cJSON_AddItemToObject(cJSON *object, const char *name, cJSON *item)
{
    if (!item) {
        return;
    }
    if (item->string) {
        jsonFree(item->string);
    }
    item->string = jsonStrdup(name);
    cJSON_AddItemToArray(object, item);
}

void cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item)
{
    cJSON_AddItemToArray(array, createReference(item));
}

void cJSON_AddItemReferenceToObject(cJSON *object, const char *name, cJSON *item)
{
    cJSON_AddItemToObject(object, name, createReference(item));
}

cJSON *cJSON_DetachItemFromArray(cJSON *array, int which)
{
    cJSON *c = array ? array->child : nullptr;
    while (c && which > 0) {
        c = c->next;
        --which;
    }
    if (!c) {
        return nullptr;
    }
    if (c->prev) {
        c->prev->next = c->next;
    }
    if (c->next) {
        c->next->prev = c->prev;
    }
    if (c == array->child) {
        array->child = c->next;
    }
    c->prev = c->next = nullptr;
    return c;
}

void cJSON_DeleteItemFromArray(cJSON *array, int which)
{
    cJSON_Delete(cJSON_DetachItemFromArray(array, which));
}

cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *name)
{
    int i = 0;
    cJSON *c = object ? object->child : nullptr;
    while (c && lowerCompare(c->string, name)) {
        ++i;
        c = c->next;
    }
    return c ? cJSON_DetachItemFromArray(object, i) : nullptr;
}

void cJSON_DeleteItemFromObject(cJSON *object, const char *name)
{
    cJSON_Delete(cJSON_DetachItemFromObject(object, name));
}

void cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem)
{
    cJSON *c = array ? array->child : nullptr;
    while (c && which > 0) {
        c = c->next;
        --which;
    }
    if (!c || !newitem) {
        return;
    }
    newitem->next = c->next;
    newitem->prev = c->prev;
    if (newitem->next) {
        newitem->next->prev = newitem;
    }
    if (c == array->child) {
        array->child = newitem;
    } else {
        newitem->prev->next = newitem;
    }
    c->next = c->prev = nullptr;
    cJSON_Delete(c);
}

void cJSON_ReplaceItemInObject(cJSON *object, const char *name, cJSON *newitem)
{
    int i = 0;
    cJSON *c = object ? object->child : nullptr;
    while (c && lowerCompare(c->string, name)) {
        ++i;
        c = c->next;
    }
    if (c && newitem) {
        if (newitem->string) {
            jsonFree(newitem->string);
        }
        newitem->string = jsonStrdup(name);
        cJSON_ReplaceItemInArray(object, i, newitem);
    }
}

cJSON *cJSON_CreateNull()
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_NULL;
    }
    return item;
}

cJSON *cJSON_CreateTrue()
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_True;
    }
    return item;
}

cJSON *cJSON_CreateFalse()
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_False;
    }
    return item;
}

cJSON *cJSON_CreateBool(int b) { return b ? cJSON_CreateTrue() : cJSON_CreateFalse(); }

cJSON *cJSON_CreateInt(uint64_t num, int sign)
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_Int;
        item->valueint = num;
        item->valuedouble = sign == -1 ? static_cast<double>(static_cast<int64_t>(num))
                                       : static_cast<double>(num);
        item->sign = sign;
    }
    return item;
}

cJSON *cJSON_CreateDouble(double num, int sign)
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_Double;
        item->valuedouble = num;
        item->sign = sign;
    }
    return item;
}

cJSON *cJSON_CreateString(const char *string)
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_String;
        item->valuestring = jsonStrdup(string ? string : "");
        if (!item->valuestring) {
            jsonFree(item);
            return nullptr;
        }
    }
    return item;
}

cJSON *cJSON_CreateArray()
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_Array;
    }
    return item;
}

cJSON *cJSON_CreateObject()
{
    cJSON *item = newItem();
    if (item) {
        item->type = cJSON_Object;
    }
    return item;
}

namespace {

template <typename Make>
cJSON *createArrayOf(int count, Make make)
{
    cJSON *array = cJSON_CreateArray();
    cJSON *prev = nullptr;
    for (int i = 0; array && i < count; ++i) {
        cJSON *n = make(i);
        if (!n) {
            cJSON_Delete(array);
            return nullptr;
        }
        if (!prev) {
            array->child = n;
        } else {
            suffixObject(prev, n);
        }
        prev = n;
    }
    return array;
}

} // namespace

cJSON *cJSON_CreateIntArray(const unsigned int *numbers, int sign, int count)
{
    return createArrayOf(count, [&](int i) { return cJSON_CreateDouble(numbers[i], sign); });
}

cJSON *cJSON_CreateFloatArray(const float *numbers, int count)
{
    return createArrayOf(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON *cJSON_CreateDoubleArray(const double *numbers, int count)
{
    return createArrayOf(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON *cJSON_CreateStringArray(const char **strings, int count)
{
    return createArrayOf(count, [&](int i) { return cJSON_CreateString(strings[i]); });
}

int cJSON_GetInt(cJSON *object, const char *name, int defaultValue)
{
    cJSON *item = cJSON_GetObjectItem(object, name);
    if (item && (item->type & 255) == cJSON_Int) {
        return static_cast<int>(static_cast<int64_t>(item->valueint));
    }
    return defaultValue;
}
