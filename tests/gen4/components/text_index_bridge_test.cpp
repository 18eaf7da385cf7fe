// The engine component's full-text events: the engine's text-index hooks run
// them with the component as Sender and take their answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"

namespace varnok4 {
namespace {

using namespace platform;

TEST(TextIndexBridge, TheEventsShapeTheTextAndChooseTheWords) {
    ComponentPtr<TVARNOKEngine> engine = CreateComponent<TVARNOKEngine>();
    TDataEngine& core = engine->DataEngine();
    std::string seen;
    bool raise = false;
    engine->SetOnTextIndexFilter([&](TObject* sender, const std::string& table, const std::string& field,
                                     std::string& text) {
        EXPECT_EQ(sender, engine.get());
        if (raise) throw std::runtime_error("filter failed");
        seen = table + "." + field;
        text = "[" + text + "]";
    });
    engine->SetOnTextIndexTokenFilter([&](TObject* sender, const std::string& table, const std::string& field,
                                          const std::string& word, bool& include) {
        EXPECT_EQ(sender, engine.get());
        EXPECT_TRUE(include);
        if (raise) throw std::runtime_error("token filter failed");
        seen = table + "." + field + ":" + word;
        include = word != "skip";
    });

    EXPECT_EQ(core.DoTextIndexFilter("Docs", "Body", "plain"), std::string("[plain]"));
    EXPECT_EQ(seen, "Docs.Body");
    EXPECT_FALSE(core.DoTextIndexTokenFilter("Docs", "Title", "skip"));
    EXPECT_EQ(seen, "Docs.Title:skip");
    EXPECT_TRUE(core.DoTextIndexTokenFilter("Docs", "Title", "keep"));

    // A handler that raises leaves the text as it is and indexes the word.
    raise = true;
    EXPECT_FALSE(core.DoTextIndexFilter("Docs", "Body", "plain").has_value());
    EXPECT_TRUE(core.DoTextIndexTokenFilter("Docs", "Title", "skip"));

    // Cleared events take the hooks out of the engine.
    engine->SetOnTextIndexFilter(nullptr);
    engine->SetOnTextIndexTokenFilter(nullptr);
    EXPECT_FALSE(core.Hooks().OnTextIndexFilter.Installed());
    EXPECT_FALSE(core.Hooks().OnTextIndexTokenFilter.Installed());
    EXPECT_TRUE(core.DoTextIndexTokenFilter("Docs", "Title", "skip"));
}

}  // namespace
}  // namespace varnok4
