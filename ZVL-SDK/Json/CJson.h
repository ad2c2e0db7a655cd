// The SDK's JSON tree: items linked as siblings under their container, integers kept as 64-bit
// values with a sign marker so that unsigned 64-bit values survive a round trip. All memory goes
// through two process-wide hooks (malloc and free unless replaced).
#pragma once

#include <cstddef>
#include <cstdint>

#define cJSON_False 0
#define cJSON_True 1
#define cJSON_NULL 2
#define cJSON_Int 3
#define cJSON_Double 4
#define cJSON_String 5
#define cJSON_Array 6
#define cJSON_Object 7
#define cJSON_IsReference 256

struct cJSON {
    cJSON *next;
    cJSON *prev;
    cJSON *child;
    int type;
    char *valuestring;
    uint64_t valueint;   // two's complement; read as signed when sign is -1
    double valuedouble;
    int sign;            // -1 signed, 1 unsigned
    char *string;        // member name; null for array elements and roots
};

struct cJSON_Hooks {
    void *(*malloc_fn)(size_t sz);
    void (*free_fn)(void *ptr);
};

void cJSON_InitHooks(cJSON_Hooks *hooks);

cJSON *cJSON_Parse(const char *value, const char **errorPosition);
char *cJSON_Print(cJSON *item);
char *cJSON_PrintUnformatted(cJSON *item);
void cJSON_Delete(cJSON *c);
// Releases text returned by the print functions.
void cJSON_FreeText(char *text);

int cJSON_GetArraySize(cJSON *array);
cJSON *cJSON_GetArrayItem(cJSON *array, int item);
cJSON *cJSON_GetObjectItem(cJSON *object, const char *name);

cJSON *cJSON_CreateNull();
cJSON *cJSON_CreateTrue();
cJSON *cJSON_CreateFalse();
cJSON *cJSON_CreateBool(int b);
cJSON *cJSON_CreateInt(uint64_t num, int sign);
cJSON *cJSON_CreateDouble(double num, int sign);
cJSON *cJSON_CreateString(const char *string);
cJSON *cJSON_CreateArray();
cJSON *cJSON_CreateObject();

cJSON *cJSON_CreateIntArray(const unsigned int *numbers, int sign, int count);
cJSON *cJSON_CreateFloatArray(const float *numbers, int count);
cJSON *cJSON_CreateDoubleArray(const double *numbers, int count);
cJSON *cJSON_CreateStringArray(const char **strings, int count);

void cJSON_AddItemToArray(cJSON *array, cJSON *item);
void cJSON_AddItemToArrayHead(cJSON *array, cJSON *item);
void cJSON_AddItemToObject(cJSON *object, const char *name, cJSON *item);
void cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item);
void cJSON_AddItemReferenceToObject(cJSON *object, const char *name, cJSON *item);

cJSON *cJSON_DetachItemFromArray(cJSON *array, int which);
void cJSON_DeleteItemFromArray(cJSON *array, int which);
cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *name);
void cJSON_DeleteItemFromObject(cJSON *object, const char *name);

void cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem);
void cJSON_ReplaceItemInObject(cJSON *object, const char *name, cJSON *newitem);

int cJSON_GetInt(cJSON *object, const char *name, int defaultValue);
