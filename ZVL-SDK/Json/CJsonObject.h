// JSON object over the SDK's JSON tree: owns a tree or views a sub-tree of another object, with
// typed reads and writes by member name or array index, cached views of sub-trees, a traversal
// of member names and the message of the last failed change. An object and the views it handed
// out are used by one thread at a time.
#pragma once

#include "Json/CJson.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace utils {

class CJsonObject {
public:
    CJsonObject();
    explicit CJsonObject(const std::string &strJson);
    explicit CJsonObject(const CJsonObject *pJsonObject);
    CJsonObject(const CJsonObject &oJsonObject);
    CJsonObject(CJsonObject &&oJsonObject) noexcept;
    virtual ~CJsonObject();

    CJsonObject &operator=(const CJsonObject &oJsonObject);
    CJsonObject &operator=(CJsonObject &&oJsonObject) noexcept;
    bool operator==(const CJsonObject &oJsonObject) const;

    bool Parse(const std::string &strJson);
    void Clear();
    bool IsEmpty() const;
    bool IsArray() const;
    std::string ToString() const;
    std::string ToFormattedString() const;
    const std::string &GetErrMsg() const { return m_strErrMsg; }

    // ---- objects: members by name
    bool KeyExist(const std::string &strKey) const;
    bool AddEmptySubObject(const std::string &strKey);
    bool AddEmptySubArray(const std::string &strKey);
    bool GetKey(std::string &strKey);
    void ResetTraversing();
    CJsonObject &operator[](const std::string &strKey);
    std::string operator()(const std::string &strKey) const;
    bool Get(const std::string &strKey, CJsonObject &oJsonObject) const;
    bool Get(const std::string &strKey, std::string &strValue) const;
    bool Get(const std::string &strKey, int32_t &iValue) const;
    bool Get(const std::string &strKey, uint32_t &uiValue) const;
    bool Get(const std::string &strKey, int64_t &llValue) const;
    bool Get(const std::string &strKey, uint64_t &ullValue) const;
    bool Get(const std::string &strKey, bool &bValue) const;
    bool Get(const std::string &strKey, float &fValue) const;
    bool Get(const std::string &strKey, double &dValue) const;
    bool Get(const std::string &strKey, char *pBuffer, int iCapacity) const;
    bool IsNull(const std::string &strKey) const;
    bool Add(const std::string &strKey, const CJsonObject &oJsonObject);
    bool Add(const std::string &strKey, CJsonObject &&oJsonObject);
    bool Add(const std::string &strKey, const std::string &strValue);
    bool Add(const std::string &strKey, int32_t iValue);
    bool Add(const std::string &strKey, uint32_t uiValue);
    bool Add(const std::string &strKey, int64_t llValue);
    bool Add(const std::string &strKey, uint64_t ullValue);
    bool Add(const std::string &strKey, bool bValue, bool bValueAgain);
    bool Add(const std::string &strKey, float fValue);
    bool Add(const std::string &strKey, double dValue);
    bool AddNull(const std::string &strKey);
    bool Delete(const std::string &strKey);
    bool Replace(const std::string &strKey, const CJsonObject &oJsonObject);
    bool Replace(const std::string &strKey, CJsonObject &&oJsonObject);
    bool Replace(const std::string &strKey, const std::string &strValue);
    bool Replace(const std::string &strKey, int32_t iValue);
    bool Replace(const std::string &strKey, uint32_t uiValue);
    bool Replace(const std::string &strKey, int64_t llValue);
    bool Replace(const std::string &strKey, uint64_t ullValue);
    bool Replace(const std::string &strKey, bool bValue, bool bValueAgain);
    bool Replace(const std::string &strKey, float fValue);
    bool Replace(const std::string &strKey, double dValue);
    bool ReplaceWithNull(const std::string &strKey);

    // ---- arrays: elements by index
    int GetArraySize() const;
    CJsonObject &operator[](unsigned int uiWhich);
    std::string operator()(unsigned int uiWhich) const;
    bool Get(int iWhich, CJsonObject &oJsonObject) const;
    bool Get(int iWhich, std::string &strValue) const;
    bool Get(int iWhich, int32_t &iValue) const;
    bool Get(int iWhich, uint32_t &uiValue) const;
    bool Get(int iWhich, int64_t &llValue) const;
    bool Get(int iWhich, uint64_t &ullValue) const;
    bool Get(int iWhich, bool &bValue) const;
    bool Get(int iWhich, float &fValue) const;
    bool Get(int iWhich, double &dValue) const;
    bool Get(int iWhich, char *pBuffer, int iCapacity) const;
    bool IsNull(int iWhich) const;
    bool Add(const CJsonObject &oJsonObject);
    bool Add(CJsonObject &&oJsonObject);
    bool Add(const std::string &strValue);
    bool Add(int32_t iValue);
    bool Add(uint32_t uiValue);
    bool Add(int64_t llValue);
    bool Add(uint64_t ullValue);
    bool Add(int iAnywhere, bool bValue);
    bool Add(float fValue);
    bool Add(double dValue);
    bool AddNull();
    bool AddAsFirst(const CJsonObject &oJsonObject);
    bool AddAsFirst(CJsonObject &&oJsonObject);
    bool AddAsFirst(const std::string &strValue);
    bool AddAsFirst(int32_t iValue);
    bool AddAsFirst(uint32_t uiValue);
    bool AddAsFirst(int64_t llValue);
    bool AddAsFirst(uint64_t ullValue);
    bool AddAsFirst(int iAnywhere, bool bValue);
    bool AddAsFirst(float fValue);
    bool AddAsFirst(double dValue);
    bool AddNullAsFirst();
    bool Delete(int iWhich);
    bool Replace(int iWhich, const CJsonObject &oJsonObject);
    bool Replace(int iWhich, CJsonObject &&oJsonObject);
    bool Replace(int iWhich, const std::string &strValue);
    bool Replace(int iWhich, int32_t iValue);
    bool Replace(int iWhich, uint32_t uiValue);
    bool Replace(int iWhich, int64_t llValue);
    bool Replace(int iWhich, uint64_t ullValue);
    bool Replace(int iWhich, bool bValue, bool bValueAgain);
    bool Replace(int iWhich, float fValue);
    bool Replace(int iWhich, double dValue);
    bool ReplaceWithNull(int iWhich);

private:
    explicit CJsonObject(cJSON *pJsonData); // a view of another object's sub-tree

    cJSON *root() const { return m_pJsonData ? m_pJsonData : m_pExternJsonDataRef; }
    cJSON *member(const std::string &strKey) const;
    cJSON *element(int iWhich) const;
    // Item made from another object's text (a deep copy), or null with the parse message stored.
    cJSON *copyOf(const CJsonObject &oJsonObject);
    // Takes the other's owned tree, or null with the message stored.
    cJSON *takeFrom(CJsonObject &oJsonObject);
    bool addMember(const std::string &strKey, cJSON *pItem);
    bool replaceMember(const std::string &strKey, cJSON *pItem);
    bool addElement(cJSON *pItem, bool bFirst);
    bool replaceElement(int iWhich, cJSON *pItem);
    void dropMemberView(const std::string &strKey);
    void dropElementViewsFrom(unsigned int uiFirst);
    void dropElementView(unsigned int uiWhich);
    void dropAllElementViews();

    cJSON *m_pJsonData = nullptr;
    cJSON *m_pExternJsonDataRef = nullptr;
    cJSON *m_pKeyTravers = nullptr;
    const char *mc_pError = nullptr;
    std::string m_strErrMsg;
    std::unordered_map<unsigned int, CJsonObject *> m_mapJsonArrayRef;
    std::unordered_map<std::string, CJsonObject *> m_mapJsonObjectRef;
};

} // namespace utils
