// The status and stage letters as the task and task_file rows store them: each letter reads as its
// enum and is written back as the same letter; anything else reads as Other, which equals no state.
#include "base/kivs_task_state.h"

#include <gtest/gtest.h>

namespace {

TEST(KivsTaskState, StatusLettersRoundTripAndOthersReadAsOther)
{
    const struct {
        const char *text;
        KivsTaskStatus status;
    } cases[] = {
        {"W", KivsTaskStatus::Waiting}, {"R", KivsTaskStatus::Ready},     {"E", KivsTaskStatus::Failed},
        {"F", KivsTaskStatus::Finished}, {"C", KivsTaskStatus::Cancelled},
        // A stage letter, lower case, padding, a whole word and an empty (NULL) column name no status.
        {"U", KivsTaskStatus::Other},   {"w", KivsTaskStatus::Other},     {" W", KivsTaskStatus::Other},
        {"WR", KivsTaskStatus::Other},  {"finished", KivsTaskStatus::Other}, {"", KivsTaskStatus::Other},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        const KivsTaskStatus parsed = kivsParseTaskStatus(text);
        EXPECT_EQ(parsed, c.status) << c.text;
        EXPECT_EQ(kivsTaskStatusName(parsed), c.status == KivsTaskStatus::Other ? QString() : text) << c.text;
    }
}

TEST(KivsTaskState, StageLettersRoundTripAndOthersReadAsOther)
{
    const struct {
        const char *text;
        KivsTaskStage stage;
    } cases[] = {
        {"U", KivsTaskStage::Upload}, {"X", KivsTaskStage::Transfer}, {"E", KivsTaskStage::Encrypted},
        {"D", KivsTaskStage::Delivered}, {"W", KivsTaskStage::Other}, {"x", KivsTaskStage::Other},
        {"X ", KivsTaskStage::Other},  {"d", KivsTaskStage::Other},   {"", KivsTaskStage::Other},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        const KivsTaskStage parsed = kivsParseTaskStage(text);
        EXPECT_EQ(parsed, c.stage) << c.text;
        EXPECT_EQ(kivsTaskStageName(parsed), c.stage == KivsTaskStage::Other ? QString() : text) << c.text;
    }
}

} // namespace
