#include "Json/CJsonObject.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace utils {

namespace {

const char *const kNoData = "json data is null!";
const char *const kNotObject = "not a json object! json array?";
const char *const kNotArray = "not a json array! json object?";
const char *const kKeyExists = "key exists!";
const char *const kNotIndependent =
    "can not move a non-independent(internal) CJsonObject from one to another.";

std::string takeText(char *text)
{
    if (!text) {
        return std::string();
    }
    std::string s(text);
    cJSON_FreeText(text);
    return s;
}

int kind(const cJSON *item) { return item ? (item->type & 255) : -1; }

cJSON *signedInt(int64_t v) { return cJSON_CreateInt(static_cast<uint64_t>(v), -1); }
cJSON *unsignedInt(uint64_t v) { return cJSON_CreateInt(v, 1); }

template <typename T>
bool readInteger(const cJSON *item, T &out)
{
    if (kind(item) == cJSON_Int) {
        out = static_cast<T>(item->valueint);
        return true;
    }
    if (kind(item) == cJSON_Double) {
        const double d = std::trunc(item->valuedouble);
        if (d < 0) {
            out = static_cast<T>(static_cast<int64_t>(d));
        } else {
            out = static_cast<T>(static_cast<uint64_t>(d));
        }
        return true;
    }
    return false;
}

std::string valueText(const cJSON *item)
{
    char buf[64];
    switch (kind(item)) {
    case cJSON_String:
        return item->valuestring ? item->valuestring : "";
    case cJSON_Int:
        if (item->sign == -1) {
            const int64_t v = static_cast<int64_t>(item->valueint);
            if (v < INT_MIN || v > INT_MAX) {
                std::snprintf(buf, sizeof buf, "%" PRId64, v);
            } else {
                std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
            }
        } else if (item->valueint > 0xFFFFFFFFull) {
            std::snprintf(buf, sizeof buf, "%" PRIu64, item->valueint);
        } else {
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(item->valueint));
        }
        return buf;
    case cJSON_Double: {
        const double a = std::fabs(item->valuedouble);
        const char *format = (a < 1.0e-6 || a > 1.0e9) ? "%e" : "%f";
        const int n = std::snprintf(nullptr, 0, format, item->valuedouble);
        std::string s(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(s.data(), s.size(), format, item->valuedouble);
        s.resize(static_cast<size_t>(n));
        return s;
    }
    case cJSON_True:
        return "true";
    case cJSON_False:
        return "false";
    default:
        return std::string();
    }
}

} // namespace

CJsonObject::CJsonObject() = default;

CJsonObject::CJsonObject(const std::string &strJson) { Parse(strJson); }

CJsonObject::CJsonObject(const CJsonObject *pJsonObject)
{
    if (pJsonObject) {
        Parse(pJsonObject->ToString());
    }
}

CJsonObject::CJsonObject(const CJsonObject &oJsonObject) { Parse(oJsonObject.ToString()); }

CJsonObject::CJsonObject(CJsonObject &&oJsonObject) noexcept
    : m_pJsonData(oJsonObject.m_pJsonData),
      m_pExternJsonDataRef(oJsonObject.m_pExternJsonDataRef),
      m_pKeyTravers(oJsonObject.m_pKeyTravers),
      mc_pError(oJsonObject.mc_pError),
      m_strErrMsg(std::move(oJsonObject.m_strErrMsg)),
      m_mapJsonArrayRef(std::move(oJsonObject.m_mapJsonArrayRef)),
      m_mapJsonObjectRef(std::move(oJsonObject.m_mapJsonObjectRef))
{
    oJsonObject.m_pJsonData = nullptr;
    oJsonObject.m_pExternJsonDataRef = nullptr;
    oJsonObject.m_pKeyTravers = nullptr;
    oJsonObject.mc_pError = nullptr;
    oJsonObject.m_mapJsonArrayRef.clear();
    oJsonObject.m_mapJsonObjectRef.clear();
}

CJsonObject::CJsonObject(cJSON *pJsonData)
    : m_pExternJsonDataRef(pJsonData), m_pKeyTravers(pJsonData)
{
}

CJsonObject::~CJsonObject() { Clear(); }

CJsonObject &CJsonObject::operator=(const CJsonObject &oJsonObject)
{
    if (this != &oJsonObject) {
        Parse(oJsonObject.ToString());
    }
    return *this;
}

CJsonObject &CJsonObject::operator=(CJsonObject &&oJsonObject) noexcept
{
    if (this != &oJsonObject) {
        Clear();
        m_pJsonData = oJsonObject.m_pJsonData;
        m_pExternJsonDataRef = oJsonObject.m_pExternJsonDataRef;
        m_pKeyTravers = oJsonObject.m_pKeyTravers;
        mc_pError = oJsonObject.mc_pError;
        m_strErrMsg = std::move(oJsonObject.m_strErrMsg);
        m_mapJsonArrayRef = std::move(oJsonObject.m_mapJsonArrayRef);
        m_mapJsonObjectRef = std::move(oJsonObject.m_mapJsonObjectRef);
        oJsonObject.m_pJsonData = nullptr;
        oJsonObject.m_pExternJsonDataRef = nullptr;
        oJsonObject.m_pKeyTravers = nullptr;
        oJsonObject.mc_pError = nullptr;
        oJsonObject.m_mapJsonArrayRef.clear();
        oJsonObject.m_mapJsonObjectRef.clear();
    }
    return *this;
}

bool CJsonObject::operator==(const CJsonObject &oJsonObject) const
{
    return ToString() == oJsonObject.ToString();
}

bool CJsonObject::Parse(const std::string &strJson)
{
    Clear();
    m_pJsonData = cJSON_Parse(strJson.c_str(), &mc_pError);
    m_pKeyTravers = m_pJsonData;
    if (!m_pJsonData) {
        m_strErrMsg = std::string("prase json string error at ") + (mc_pError ? mc_pError : "");
        return false;
    }
    return true;
}

void CJsonObject::Clear()
{
    m_pExternJsonDataRef = nullptr;
    m_pKeyTravers = nullptr;
    if (m_pJsonData) {
        cJSON_Delete(m_pJsonData);
        m_pJsonData = nullptr;
    }
    for (auto &entry : m_mapJsonArrayRef) {
        delete entry.second;
    }
    m_mapJsonArrayRef.clear();
    for (auto &entry : m_mapJsonObjectRef) {
        delete entry.second;
    }
    m_mapJsonObjectRef.clear();
}

bool CJsonObject::IsEmpty() const { return root() == nullptr; }

bool CJsonObject::IsArray() const { return kind(root()) == cJSON_Array; }

std::string CJsonObject::ToString() const
{
    return root() ? takeText(cJSON_PrintUnformatted(root())) : std::string();
}

std::string CJsonObject::ToFormattedString() const
{
    return root() ? takeText(cJSON_Print(root())) : std::string();
}

cJSON *CJsonObject::member(const std::string &strKey) const
{
    cJSON *r = root();
    return kind(r) == cJSON_Object ? cJSON_GetObjectItem(r, strKey.c_str()) : nullptr;
}

cJSON *CJsonObject::element(int iWhich) const
{
    cJSON *r = root();
    if (kind(r) != cJSON_Array || iWhich < 0 || iWhich >= cJSON_GetArraySize(r)) {
        return nullptr;
    }
    return cJSON_GetArrayItem(r, iWhich);
}

bool CJsonObject::KeyExist(const std::string &strKey) const { return member(strKey) != nullptr; }

bool CJsonObject::GetKey(std::string &strKey)
{
    cJSON *r = root();
    if (!r || kind(r) == cJSON_Array) {
        return false;
    }
    if (m_pKeyTravers == r) {
        if (!r->child) {
            return false;
        }
        m_pKeyTravers = r->child;
    }
    if (!m_pKeyTravers) {
        m_pKeyTravers = r;
        return false;
    }
    strKey = m_pKeyTravers->string ? m_pKeyTravers->string : "";
    m_pKeyTravers = m_pKeyTravers->next;
    return true;
}

void CJsonObject::ResetTraversing() { m_pKeyTravers = root(); }

CJsonObject &CJsonObject::operator[](const std::string &strKey)
{
    auto it = m_mapJsonObjectRef.find(strKey);
    if (it != m_mapJsonObjectRef.end()) {
        return *it->second;
    }
    cJSON *item = member(strKey);
    CJsonObject *view = item ? new CJsonObject(item) : new CJsonObject();
    m_mapJsonObjectRef.emplace(strKey, view);
    return *view;
}

CJsonObject &CJsonObject::operator[](unsigned int uiWhich)
{
    auto it = m_mapJsonArrayRef.find(uiWhich);
    if (it != m_mapJsonArrayRef.end()) {
        return *it->second;
    }
    cJSON *item = uiWhich <= INT_MAX ? element(static_cast<int>(uiWhich)) : nullptr;
    CJsonObject *view = item ? new CJsonObject(item) : new CJsonObject();
    m_mapJsonArrayRef.emplace(uiWhich, view);
    return *view;
}

std::string CJsonObject::operator()(const std::string &strKey) const
{
    return valueText(member(strKey));
}

std::string CJsonObject::operator()(unsigned int uiWhich) const
{
    return uiWhich <= INT_MAX ? valueText(element(static_cast<int>(uiWhich))) : std::string();
}

// ------------------------------------------------------------------ reads

namespace {

bool getObject(const cJSON *item, CJsonObject &out)
{
    if (!item) {
        return false;
    }
    return out.Parse(takeText(cJSON_Print(const_cast<cJSON *>(item))));
}

bool getString(const cJSON *item, std::string &out)
{
    if (kind(item) != cJSON_String) {
        return false;
    }
    out = item->valuestring ? item->valuestring : "";
    return true;
}

bool getBool(const cJSON *item, bool &out)
{
    if (kind(item) == cJSON_True) {
        out = true;
        return true;
    }
    if (kind(item) == cJSON_False) {
        out = false;
        return true;
    }
    return false;
}

template <typename T>
bool getFloating(const cJSON *item, T &out)
{
    if (kind(item) != cJSON_Int && kind(item) != cJSON_Double) {
        return false;
    }
    out = static_cast<T>(item->valuedouble);
    return true;
}

bool getBuffer(const cJSON *item, char *buffer, int capacity)
{
    if (!buffer || kind(item) != cJSON_String || !item->valuestring || capacity < 0) {
        return false;
    }
    const size_t len = std::strlen(item->valuestring);
    if (len > static_cast<size_t>(capacity)) {
        return false;
    }
    std::memcpy(buffer, item->valuestring, len);
    return true;
}

} // namespace

bool CJsonObject::Get(const std::string &k, CJsonObject &v) const { return getObject(member(k), v); }
bool CJsonObject::Get(const std::string &k, std::string &v) const { return getString(member(k), v); }
bool CJsonObject::Get(const std::string &k, int32_t &v) const { return readInteger(member(k), v); }
bool CJsonObject::Get(const std::string &k, uint32_t &v) const { return readInteger(member(k), v); }
bool CJsonObject::Get(const std::string &k, int64_t &v) const { return readInteger(member(k), v); }
bool CJsonObject::Get(const std::string &k, uint64_t &v) const { return readInteger(member(k), v); }
bool CJsonObject::Get(const std::string &k, bool &v) const { return getBool(member(k), v); }
bool CJsonObject::Get(const std::string &k, float &v) const { return getFloating(member(k), v); }
bool CJsonObject::Get(const std::string &k, double &v) const { return getFloating(member(k), v); }
bool CJsonObject::Get(const std::string &k, char *b, int c) const { return getBuffer(member(k), b, c); }
bool CJsonObject::IsNull(const std::string &k) const { return kind(member(k)) == cJSON_NULL; }

int CJsonObject::GetArraySize() const
{
    return kind(root()) == cJSON_Array ? cJSON_GetArraySize(root()) : 0;
}

bool CJsonObject::Get(int i, CJsonObject &v) const { return getObject(element(i), v); }
bool CJsonObject::Get(int i, std::string &v) const { return getString(element(i), v); }
bool CJsonObject::Get(int i, int32_t &v) const { return readInteger(element(i), v); }
bool CJsonObject::Get(int i, uint32_t &v) const { return readInteger(element(i), v); }
bool CJsonObject::Get(int i, int64_t &v) const { return readInteger(element(i), v); }
bool CJsonObject::Get(int i, uint64_t &v) const { return readInteger(element(i), v); }
bool CJsonObject::Get(int i, bool &v) const { return getBool(element(i), v); }
bool CJsonObject::Get(int i, float &v) const { return getFloating(element(i), v); }
bool CJsonObject::Get(int i, double &v) const { return getFloating(element(i), v); }
bool CJsonObject::Get(int i, char *b, int c) const { return getBuffer(element(i), b, c); }
bool CJsonObject::IsNull(int i) const { return kind(element(i)) == cJSON_NULL; }

// ------------------------------------------------------------------ views

void CJsonObject::dropMemberView(const std::string &strKey)
{
    auto it = m_mapJsonObjectRef.find(strKey);
    if (it != m_mapJsonObjectRef.end()) {
        delete it->second;
        m_mapJsonObjectRef.erase(it);
    }
}

void CJsonObject::dropElementViewsFrom(unsigned int uiFirst)
{
    for (auto it = m_mapJsonArrayRef.begin(); it != m_mapJsonArrayRef.end();) {
        if (it->first >= uiFirst) {
            delete it->second;
            it = m_mapJsonArrayRef.erase(it);
        } else {
            ++it;
        }
    }
}

void CJsonObject::dropElementView(unsigned int uiWhich)
{
    auto it = m_mapJsonArrayRef.find(uiWhich);
    if (it != m_mapJsonArrayRef.end()) {
        delete it->second;
        m_mapJsonArrayRef.erase(it);
    }
}

void CJsonObject::dropAllElementViews() { dropElementViewsFrom(0); }

// ------------------------------------------------------------------ changes

cJSON *CJsonObject::copyOf(const CJsonObject &oJsonObject)
{
    const std::string text = oJsonObject.ToString();
    cJSON *item = cJSON_Parse(text.c_str(), &mc_pError);
    if (!item) {
        m_strErrMsg = std::string("prase json string error at ") + (mc_pError ? mc_pError : "");
    }
    return item;
}

cJSON *CJsonObject::takeFrom(CJsonObject &oJsonObject)
{
    if (!oJsonObject.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return nullptr;
    }
    cJSON *item = oJsonObject.m_pJsonData;
    oJsonObject.m_pJsonData = nullptr;
    oJsonObject.Clear();
    return item;
}

bool CJsonObject::addMember(const std::string &strKey, cJSON *pItem)
{
    if (!pItem) {
        return false;
    }
    if (!root()) {
        m_pJsonData = cJSON_CreateObject();
        m_pKeyTravers = m_pJsonData;
        if (!m_pJsonData) {
            m_strErrMsg = kNoData;
            cJSON_Delete(pItem);
            return false;
        }
    }
    cJSON *r = root();
    if (kind(r) != cJSON_Object) {
        m_strErrMsg = kNotObject;
        cJSON_Delete(pItem);
        return false;
    }
    if (cJSON_GetObjectItem(r, strKey.c_str())) {
        m_strErrMsg = kKeyExists;
        cJSON_Delete(pItem);
        return false;
    }
    const int before = cJSON_GetArraySize(r);
    cJSON_AddItemToObject(r, strKey.c_str(), pItem);
    m_pKeyTravers = r;
    dropMemberView(strKey);
    return cJSON_GetArraySize(r) > before;
}

bool CJsonObject::replaceMember(const std::string &strKey, cJSON *pItem)
{
    if (!pItem) {
        return false;
    }
    cJSON *r = root();
    if (!r) {
        m_strErrMsg = kNoData;
        cJSON_Delete(pItem);
        return false;
    }
    if (kind(r) != cJSON_Object) {
        m_strErrMsg = kNotObject;
        cJSON_Delete(pItem);
        return false;
    }
    if (!cJSON_GetObjectItem(r, strKey.c_str())) {
        cJSON_Delete(pItem); // not taken by the tree
        return false;
    }
    cJSON_ReplaceItemInObject(r, strKey.c_str(), pItem);
    dropMemberView(strKey);
    return cJSON_GetObjectItem(r, strKey.c_str()) != nullptr;
}

bool CJsonObject::addElement(cJSON *pItem, bool bFirst)
{
    if (!pItem) {
        return false;
    }
    if (!root()) {
        m_pJsonData = cJSON_CreateArray();
        m_pKeyTravers = m_pJsonData;
        if (!m_pJsonData) {
            m_strErrMsg = kNoData;
            cJSON_Delete(pItem);
            return false;
        }
    }
    cJSON *r = root();
    if (kind(r) != cJSON_Array) {
        m_strErrMsg = kNotArray;
        cJSON_Delete(pItem);
        return false;
    }
    const int before = cJSON_GetArraySize(r);
    if (bFirst) {
        cJSON_AddItemToArrayHead(r, pItem);
        dropAllElementViews();
    } else {
        cJSON_AddItemToArray(r, pItem);
        dropElementViewsFrom(static_cast<unsigned>(before));
    }
    return cJSON_GetArraySize(r) > before;
}

bool CJsonObject::replaceElement(int iWhich, cJSON *pItem)
{
    if (!pItem) {
        return false;
    }
    cJSON *r = root();
    if (!r) {
        m_strErrMsg = kNoData;
        cJSON_Delete(pItem);
        return false;
    }
    if (kind(r) != cJSON_Array) {
        m_strErrMsg = kNotArray;
        cJSON_Delete(pItem);
        return false;
    }
    if (iWhich < 0 || iWhich >= cJSON_GetArraySize(r)) {
        cJSON_Delete(pItem);
        return false;
    }
    cJSON_ReplaceItemInArray(r, iWhich, pItem);
    dropElementView(static_cast<unsigned>(iWhich));
    return cJSON_GetArrayItem(r, iWhich) != nullptr;
}

bool CJsonObject::AddEmptySubObject(const std::string &strKey)
{
    cJSON *item = cJSON_CreateObject();
    if (!item) {
        m_strErrMsg = "create sub empty object error!";
        return false;
    }
    return addMember(strKey, item);
}

bool CJsonObject::AddEmptySubArray(const std::string &strKey)
{
    cJSON *item = cJSON_CreateArray();
    if (!item) {
        m_strErrMsg = "create sub empty array error!";
        return false;
    }
    return addMember(strKey, item);
}

bool CJsonObject::Add(const std::string &k, const CJsonObject &o) { return addMember(k, copyOf(o)); }
bool CJsonObject::Add(const std::string &k, CJsonObject &&o)
{
    // Check first, so that a refused move leaves the other object its tree.
    if (!o.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return false;
    }
    cJSON *r = root();
    if (r && kind(r) != cJSON_Object) {
        m_strErrMsg = kNotObject;
        return false;
    }
    if (r && cJSON_GetObjectItem(r, k.c_str())) {
        m_strErrMsg = kKeyExists;
        return false;
    }
    return addMember(k, takeFrom(o));
}
bool CJsonObject::Add(const std::string &k, const std::string &v) { return addMember(k, cJSON_CreateString(v.c_str())); }
bool CJsonObject::Add(const std::string &k, int32_t v) { return addMember(k, signedInt(v)); }
bool CJsonObject::Add(const std::string &k, uint32_t v) { return addMember(k, unsignedInt(v)); }
bool CJsonObject::Add(const std::string &k, int64_t v) { return addMember(k, signedInt(v)); }
bool CJsonObject::Add(const std::string &k, uint64_t v) { return addMember(k, unsignedInt(v)); }
bool CJsonObject::Add(const std::string &k, bool v, bool) { return addMember(k, cJSON_CreateBool(v)); }
bool CJsonObject::Add(const std::string &k, float v) { return addMember(k, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::Add(const std::string &k, double v) { return addMember(k, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::AddNull(const std::string &k) { return addMember(k, cJSON_CreateNull()); }

bool CJsonObject::Delete(const std::string &strKey)
{
    cJSON *r = root();
    if (!r) {
        m_strErrMsg = kNoData;
        return false;
    }
    if (kind(r) != cJSON_Object) {
        m_strErrMsg = kNotObject;
        return false;
    }
    cJSON_DeleteItemFromObject(r, strKey.c_str());
    dropMemberView(strKey);
    m_pKeyTravers = r;
    return true;
}

bool CJsonObject::Replace(const std::string &k, const CJsonObject &o) { return replaceMember(k, copyOf(o)); }
bool CJsonObject::Replace(const std::string &k, CJsonObject &&o)
{
    if (!o.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return false;
    }
    if (!member(k)) {
        return replaceMember(k, cJSON_CreateNull()); // sets the message, takes nothing
    }
    return replaceMember(k, takeFrom(o));
}
bool CJsonObject::Replace(const std::string &k, const std::string &v) { return replaceMember(k, cJSON_CreateString(v.c_str())); }
bool CJsonObject::Replace(const std::string &k, int32_t v) { return replaceMember(k, signedInt(v)); }
bool CJsonObject::Replace(const std::string &k, uint32_t v) { return replaceMember(k, unsignedInt(v)); }
bool CJsonObject::Replace(const std::string &k, int64_t v) { return replaceMember(k, signedInt(v)); }
bool CJsonObject::Replace(const std::string &k, uint64_t v) { return replaceMember(k, unsignedInt(v)); }
bool CJsonObject::Replace(const std::string &k, bool v, bool) { return replaceMember(k, cJSON_CreateBool(v)); }
bool CJsonObject::Replace(const std::string &k, float v) { return replaceMember(k, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::Replace(const std::string &k, double v) { return replaceMember(k, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::ReplaceWithNull(const std::string &k) { return replaceMember(k, cJSON_CreateNull()); }

bool CJsonObject::Add(const CJsonObject &o) { return addElement(copyOf(o), false); }
bool CJsonObject::Add(CJsonObject &&o)
{
    if (!o.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return false;
    }
    if (root() && !IsArray()) {
        m_strErrMsg = kNotArray;
        return false;
    }
    return addElement(takeFrom(o), false);
}
bool CJsonObject::Add(const std::string &v) { return addElement(cJSON_CreateString(v.c_str()), false); }
bool CJsonObject::Add(int32_t v) { return addElement(signedInt(v), false); }
bool CJsonObject::Add(uint32_t v) { return addElement(unsignedInt(v), false); }
bool CJsonObject::Add(int64_t v) { return addElement(signedInt(v), false); }
bool CJsonObject::Add(uint64_t v) { return addElement(unsignedInt(v), false); }
bool CJsonObject::Add(int, bool v) { return addElement(cJSON_CreateBool(v), false); }
bool CJsonObject::Add(float v) { return addElement(cJSON_CreateDouble(v, -1), false); }
bool CJsonObject::Add(double v) { return addElement(cJSON_CreateDouble(v, -1), false); }
bool CJsonObject::AddNull() { return addElement(cJSON_CreateNull(), false); }

bool CJsonObject::AddAsFirst(const CJsonObject &o) { return addElement(copyOf(o), true); }
bool CJsonObject::AddAsFirst(CJsonObject &&o)
{
    if (!o.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return false;
    }
    if (root() && !IsArray()) {
        m_strErrMsg = kNotArray;
        return false;
    }
    return addElement(takeFrom(o), true);
}
bool CJsonObject::AddAsFirst(const std::string &v) { return addElement(cJSON_CreateString(v.c_str()), true); }
bool CJsonObject::AddAsFirst(int32_t v) { return addElement(signedInt(v), true); }
bool CJsonObject::AddAsFirst(uint32_t v) { return addElement(unsignedInt(v), true); }
bool CJsonObject::AddAsFirst(int64_t v) { return addElement(signedInt(v), true); }
bool CJsonObject::AddAsFirst(uint64_t v) { return addElement(unsignedInt(v), true); }
bool CJsonObject::AddAsFirst(int, bool v) { return addElement(cJSON_CreateBool(v), true); }
bool CJsonObject::AddAsFirst(float v) { return addElement(cJSON_CreateDouble(v, -1), true); }
bool CJsonObject::AddAsFirst(double v) { return addElement(cJSON_CreateDouble(v, -1), true); }
bool CJsonObject::AddNullAsFirst() { return addElement(cJSON_CreateNull(), true); }

bool CJsonObject::Delete(int iWhich)
{
    cJSON *r = root();
    if (!r) {
        m_strErrMsg = kNoData;
        return false;
    }
    if (kind(r) != cJSON_Array) {
        m_strErrMsg = kNotArray;
        return false;
    }
    if (iWhich >= 0) {
        cJSON_DeleteItemFromArray(r, iWhich);
        dropElementViewsFrom(static_cast<unsigned>(iWhich));
    }
    return true;
}

bool CJsonObject::Replace(int i, const CJsonObject &o) { return replaceElement(i, copyOf(o)); }
bool CJsonObject::Replace(int i, CJsonObject &&o)
{
    if (!o.m_pJsonData) {
        m_strErrMsg = kNotIndependent;
        return false;
    }
    if (!element(i)) {
        return replaceElement(i, cJSON_CreateNull()); // sets the message, takes nothing
    }
    return replaceElement(i, takeFrom(o));
}
bool CJsonObject::Replace(int i, const std::string &v) { return replaceElement(i, cJSON_CreateString(v.c_str())); }
bool CJsonObject::Replace(int i, int32_t v) { return replaceElement(i, signedInt(v)); }
bool CJsonObject::Replace(int i, uint32_t v) { return replaceElement(i, unsignedInt(v)); }
bool CJsonObject::Replace(int i, int64_t v) { return replaceElement(i, signedInt(v)); }
bool CJsonObject::Replace(int i, uint64_t v) { return replaceElement(i, unsignedInt(v)); }
bool CJsonObject::Replace(int i, bool v, bool) { return replaceElement(i, cJSON_CreateBool(v)); }
bool CJsonObject::Replace(int i, float v) { return replaceElement(i, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::Replace(int i, double v) { return replaceElement(i, cJSON_CreateDouble(v, -1)); }
bool CJsonObject::ReplaceWithNull(int i) { return replaceElement(i, cJSON_CreateNull()); }

} // namespace utils
