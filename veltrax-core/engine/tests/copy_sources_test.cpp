// Resolving a copy's sources, the shared conversions, the filters over what
// a copied item names, its asset checks, and the classification of the
// items it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/references.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"

namespace veltrax::core::copy_test {
namespace {

using config::SourceVisibility;

// Each unusable destination has its own error: writes unsupported, failed to build, or not
// configured. The empty call logs at the end show that these answers come from the configuration
// and declared support, without touching a source.
TEST(ResolveDestination, RefusesWhatCannotBeWrittenBeforeAnythingIsRead) {
  copy_test::CopyWorld world;
  auto work = world.add("work");
  auto archive = world.add("archive");
  archive->set_writes(api::WriteSupport::unsupported);
  // Kept in a variable so the test can check that the original build error is carried unchanged
  // inside both the destination error and the source failure.
  const api::SourceError build_error = api::SourceError::auth("token expired");
  world.break_source("broken", build_error);
  const Engine engine = world.engine();

  EXPECT_TRUE(resolve_destination_for_copy(engine, "work").has_value());
  EXPECT_EQ(resolve_destination_for_copy(engine, "archive").error(),
            EngineError(engine_error::DestinationNotWritable{"archive", "scripted"}));
  EXPECT_EQ(resolve_destination_for_copy(engine, "broken").error(),
            EngineError(engine_error::DestinationBroken{"broken", build_error}));
  EXPECT_NE(
      resolve_destination_for_copy(engine, "nowhere").error().get_if<engine_error::UnknownSource>(),
      nullptr);
  // Read from, a broken source is the copy's source failure.
  EXPECT_EQ(resolve_source_for_copy(engine, "broken").error(),
            copy_source_failure("broken", build_error));
  EXPECT_TRUE(work->calls().empty());
  EXPECT_TRUE(archive->calls().empty());
}

// Within its own source an id is written bare, as "7", and elsewhere with its source, as "a:7".
TEST(CopyConversions, IdsInOneSourcesTermsAndTheObjectsMembers) {
  EXPECT_EQ(id_in_source_terms({"a", "7"}, "a"), "7");
  EXPECT_EQ(id_in_source_terms({"a", "7"}, "b"), "a:7");

  const auto endpoint = [](std::string text) {
    return *api::parse_dependency_endpoint(text, api::ItemKind::task);
  };
  // The text splits at the first colon, so "work:W:1" gives the native id "W:1". A bare "W-1"
  // gives nothing even though it might exist in work, because it does not say which source it
  // belongs to.
  EXPECT_EQ(native_id_in_source(endpoint("work:W:1"), "work"), "W:1");
  EXPECT_EQ(native_id_in_source(endpoint("home:W-1"), "work"), std::nullopt);
  EXPECT_EQ(native_id_in_source(endpoint("W-1"), "work"), std::nullopt);

  const nlohmann::json object = {{"b", 1}, {"a", 2}};
  const auto entries = json_object_entries(&object);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.begin()->first, "a");
  // A value that is not an object, or no value at all, gives an empty result instead of an error,
  // so callers can pass metadata without checking its shape first.
  const nlohmann::json array = nlohmann::json::array();
  EXPECT_TRUE(json_object_entries(&array).empty());
  EXPECT_TRUE(json_object_entries(nullptr).empty());
}

// Two rules apply to a public destination: a name is dropped if its item is among those copied, or
// if its source is declared private. Entries with no endpoint yet are kept.
TEST(CopyFilters, KeepWhatMayBeNamedInTheDestination) {
  // One copied item comes from a public source and one from a private source, so the tests can
  // separate being copied from being private.
  const CarriedIds copied = {{"home", "T-2"}, {"vault", "V-1"}};
  const auto to = [](std::string text) -> std::optional<api::DependencyEndpoint> {
    return *api::parse_dependency_endpoint(text, api::ItemKind::task);
  };
  const std::vector<DestinationEdge> edges = {
      {std::nullopt, api::DependencyKind::blocks},  // pending
      {to("W-1"), api::DependencyKind::blocks},     // the destination's own
      {to("work:W-2"), api::DependencyKind::related},
      {to("home:T-2"), api::DependencyKind::blocks},  // copied, public source
      {to("home:T-3"), api::DependencyKind::blocks},
      {to("vault:V-1"), api::DependencyKind::blocks},  // copied, private source
      {to("vault:V-2"), api::DependencyKind::blocks},  // private source
  };
  // A shorter list than the edges, so its indices differ: home:T-3 is index 4 among the edges but
  // 3 here.
  const std::vector<DestinationDelivers> delivers = {std::nullopt, ref("W-1"), ref("home:T-2"),
                                                     ref("home:T-3"), ref("vault:V-2")};
  // The expectations are indices into the two lists above. For the public case edges 3 and 5 go as
  // copied and 6 goes for its private source, leaving 0, 1, 2 and 4.
  struct Case {
    const char* what;
    SourceVisibility destination;
    std::vector<std::size_t> edges_kept;
    std::vector<std::size_t> delivers_kept;
  };
  const std::vector<Case> cases = {
      {"into a private destination everything stays",
       SourceVisibility::Private,
       {0, 1, 2, 3, 4, 5, 6},
       {0, 1, 2, 3, 4}},
      {"into a public one, private sources and copied items go",
       SourceVisibility::Public,
       {0, 1, 2, 4},
       {0, 1, 3}},
  };
  for (const auto& c : cases) {
    copy_test::CopyWorld world;
    world.declare("work", c.destination);
    world.declare("vault", SourceVisibility::Private);
    world.declare("home", SourceVisibility::Public);
    const Engine engine = world.engine();
    // The filters change the list they are given, so every case works on its own copy. Comparing
    // whole lists also checks that the survivors keep their order.
    auto filtered_edges = edges;
    filter_copied_edges(engine, "work", filtered_edges, copied);
    std::vector<DestinationEdge> wanted_edges;
    for (auto i : c.edges_kept) wanted_edges.push_back(edges[i]);
    EXPECT_EQ(filtered_edges, wanted_edges) << c.what;
    auto filtered_delivers = delivers;
    filter_copied_delivers(engine, "work", filtered_delivers, copied);
    std::vector<DestinationDelivers> wanted_delivers;
    for (auto i : c.delivers_kept) wanted_delivers.push_back(delivers[i]);
    EXPECT_EQ(filtered_delivers, wanted_delivers) << c.what;
  }

  // No declared visibility: only the copied set goes.
  copy_test::CopyWorld undeclared;
  // Of the seven edges, home:T-2 and vault:V-1 go because they are copied. vault:V-2 stays this
  // time, since nothing declares its source private, which leaves five.
  auto filtered = edges;
  filter_copied_edges(undeclared.engine(), "work", filtered, copied);
  EXPECT_EQ(filtered.size(), 5u);
}

// The default bytes differ from those held_asset uses, so a payload and a held asset of the same
// name have different digests. The comparison of asset lists below depends on this.
api::AssetPayload payload(const std::string& name, std::string bytes = "x") {
  return api::new_asset_payload(*api::validate_asset_name(name), std::move(bytes));
}

api::Asset held_asset(const std::string& name) {
  const auto p = payload(name, "held");
  return api::Asset{p.name, p.sha256, p.content_type, "/tmp/" + name};
}

// Checks the rules and their precedence: a duplicate is reported first, then an asset that is
// given but not referenced, then a reference with no asset.
TEST(AssetChecks, GivenAssetsAndReferencesAgree) {
  // Here a.png appears twice, so the results also show that a repeated reference yields one asset,
  // placed where it was first named.
  const std::string content = "![a](./a.png) ![b](./b.png) ![a again](./a.png)";
  struct Case {
    const char* what;
    std::optional<std::string_view> content;
    std::vector<api::AssetPayload> given;
    std::vector<api::Asset> held;
    std::variant<std::vector<std::string>, EngineError> answer;
  };
  // The first row drops old.png, which is held but not referenced. In the third row both a.png and
  // b.png are missing, yet the error names c.png, which fixes the precedence. In the last row the
  // held a.png is not returned, because without content there are no references to follow.
  const std::vector<Case> cases = {
      {"given and held, in reference order",
       content,
       {payload("b.png")},
       {held_asset("a.png"), held_asset("old.png")},
       std::vector<std::string>{"a.png", "b.png"}},
      {"given twice, before anything else",
       std::nullopt,
       {payload("c.png"), payload("c.png")},
       {},
       EngineError(engine_error::AssetGivenTwice{"task", "c.png"})},
      {"given but not referenced, even with a reference missing",
       content,
       {payload("c.png")},
       {},
       EngineError(engine_error::AssetNotReferenced{"task", "c.png"})},
      {"referenced, neither given nor held",
       content,
       {payload("a.png")},
       {},
       EngineError(engine_error::MissingAsset{"task", "b.png"})},
      {"no content, nothing given",
       std::nullopt,
       {},
       {held_asset("a.png")},
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto answer = check_asset_references("task", c.content, c.given, c.held);
    // The alternative stored in the variant decides whether the row expects success or an error.
    // The ASSERT on either branch guards the access to value or error that follows it.
    if (const auto* names = std::get_if<std::vector<std::string>>(&c.answer)) {
      ASSERT_TRUE(answer.has_value()) << c.what;
      std::vector<std::string> got;
      for (const auto& asset : *answer) got.push_back(asset.name.text());
      EXPECT_EQ(got, *names) << c.what;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error(), std::get<EngineError>(c.answer)) << c.what;
    }
  }
  // A held asset stays as held: no bytes to send.
  auto kept = check_asset_references("task", content, {payload("b.png")}, {held_asset("a.png")});
  EXPECT_FALSE(kept->front().bytes);
  EXPECT_EQ(kept->front().sha256, held_asset("a.png").sha256);
}

TEST(AssetChecks, TheDestinationMustStoreAssetsAndListsCompareByNameAndDigest) {
  copy_test::CopyWorld world;
  auto work = world.add("work");
  // Shares the scripted source with work, so the capabilities set further down take effect without
  // building this again.
  const config::BuiltSource destination{"work", work};
  const auto name = *api::validate_asset_name("a.png");
  // The refusal names the destination, the asset, the item being copied and the kind of source, so
  // the message can be understood without more context.
  EXPECT_EQ(check_destination_stores_assets(destination, "home:T-1", name).error(),
            EngineError(engine_error::AssetsUnsupported{"work", "a.png", "home:T-1", "scripted"}));
  auto capabilities = test::plain_capabilities();
  capabilities.assets = api::Support::native;
  work->set_capabilities(capabilities);
  EXPECT_TRUE(check_destination_stores_assets(destination, "home:T-1", name).has_value());

  const std::vector<api::AssetPayload> ab = {payload("a.png"), payload("b.png")};
  const std::vector<api::Asset> ba = {held_asset("b.png"), held_asset("a.png")};
  EXPECT_FALSE(same_assets(ab, ba));  // other digests
  // The same two assets in reverse order are equal, while the last check shows that a shorter list
  // is not, even though its one asset is in the longer one. The two lists may also be of different
  // types.
  EXPECT_TRUE(same_assets(std::vector<api::AssetPayload>{payload("b.png"), payload("a.png")}, ab));
  EXPECT_FALSE(same_assets(ab, std::vector<api::AssetPayload>{payload("a.png")}));
}

// Sources `home` (the copied item's), `other` (public, unknown tasks
// classified by reading them), `vault` (declared private) and the
// destination `work`.
class CopiedReferences : public ::testing::Test {
 protected:
  // T-1 and T-2 are planned but deliberately not held: they are items of the copy itself and
  // should be accepted without a read. The same goes for the vault, where no item is held because
  // its declaration alone should decide.
  CopiedReferences() {
    home_ = world_.add("home");
    other_ = world_.add("other");
    vault_ = world_.add("vault");
    work_ = world_.add("work");
    world_.declare("vault", SourceVisibility::Private);
    home_->hold_task(task("T-5"));
    other_->hold_task(task("O-1"));
    auto hidden = task("O-2");
    hidden.classification = api::Classification::private_;
    other_->hold_task(hidden);
    context_.planned = {{"home", "T-1"}, {"home", "T-2"}};
  }

  // Fixes the copied item as home:T-1 and the destination as work. The engine is rebuilt on every
  // call, so a visibility declared in the middle of a test takes effect, while context_ keeps what
  // earlier calls found.
  std::expected<void, EngineError> check(const std::vector<api::DependencyEdge>& edges,
                                         const std::vector<api::TaskRef>& delivers = {},
                                         const CopyPlacements& placements = {}) {
    return check_copied_references(world_.engine(), {"home", "T-1"}, "work", edges, delivers,
                                   placements, context_);
  }

  copy_test::CopyWorld world_;
  std::shared_ptr<test::ScriptedSource> home_, other_, vault_, work_;
  CopyContext context_;
};

TEST_F(CopiedReferences, ClassifiesEachForeignNameOnceAndPassesOverTheRest) {
  const std::vector<api::DependencyEdge> edges = {
      edge_to("T-1", "T-2"),        // planned
      edge_to("T-1", "work:W-1"),   // the destination itself
      edge_to("T-1", "other:O-1"),  // public
      edge_to("T-1", "other:O-1"),  // already classified
  };
  ASSERT_TRUE(check(edges, {ref("T-5")}).has_value());
  EXPECT_TRUE(context_.private_ids.empty());
  // The order shows that edges are examined before deliveries. The bare T-5 is taken as belonging
  // to the copied item's source and recorded as home:T-5.
  EXPECT_EQ(context_.public_references, (std::vector<GlobalId>{{"other", "O-1"}, {"home", "T-5"}}));
  EXPECT_EQ(other_->operations(), (std::vector<std::string>{"get_task"}));
  EXPECT_TRUE(vault_->calls().empty());
  EXPECT_TRUE(work_->calls().empty());
  EXPECT_EQ(home_->operations(), (std::vector<std::string>{"get_task"}));

  // A second item naming the same task reads nothing.
  other_->clear_calls();
  ASSERT_TRUE(check({edge_to("T-2", "other:O-1")}).has_value());
  EXPECT_TRUE(other_->calls().empty());
}

// A name of a private item refuses the write as a single write naming it
// is refused, whether a dependency or a delivery names it; once found, it
// refuses again without a read. A destination declared private may name it.
TEST_F(CopiedReferences, APrivateItemsNameRefusesTheWrite) {
  const EngineError refused(engine_error::PrivateItemReference{"home:T-1", "other:O-2", "work"});
  // The public O-1 comes first to show that an acceptable name does not end the check; the private
  // O-2 behind it still refuses the write.
  EXPECT_EQ(check({edge_to("T-1", "other:O-1"), edge_to("T-1", "other:O-2")}).error(), refused);
  EXPECT_EQ(context_.private_ids, (std::vector<GlobalId>{{"other", "O-2"}}));

  other_->clear_calls();
  EXPECT_EQ(check({}, {ref("other:O-2")}).error(), refused);
  EXPECT_TRUE(other_->calls().empty());

  // A new context is needed here, because context_ already lists O-2 as private. Acceptance then
  // follows from the destination's declaration and not from anything remembered.
  CopyContext fresh;
  world_.declare("work", SourceVisibility::Private);
  EXPECT_TRUE(check_copied_references(world_.engine(), {"home", "T-1"}, "work",
                                      {edge_to("T-1", "other:O-2")}, {}, {}, fresh)
                  .has_value());
}

// A name the write could only leave out refuses it before anything is
// read: an item of a source declared private, and an item of the copy that
// lands in another source declared private, being private or routed there.
TEST_F(CopiedReferences, ANameThatWouldBeLeftOutRefusesTheWrite) {
  // Two errors are told apart: one names just the private source, the other names the private item
  // itself.
  const EngineError vault(engine_error::PrivateSourceReference{"home:T-1", "vault", "work"});
  const EngineError private_copy(
      engine_error::PrivateItemReference{"home:T-1", "home:T-2", "work"});
  struct Case {
    std::vector<api::DependencyEdge> edges;
    std::vector<api::TaskRef> delivers;
    CopyPlacements placements;
    std::vector<GlobalId> private_ids;
    std::optional<EngineError> refused;
  };
  // Placements are keyed by the qualified id as text. T-2 placed in the vault is refused in the
  // same way as an item that already lives there, whether an edge or a delivery names it. Placed
  // in work it is refused if known to be private and accepted if not, and placed in other, which
  // is not declared private, it is accepted as well.
  const std::vector<Case> cases = {
      {{edge_to("T-1", "vault:V-1")}, {}, {}, {}, vault},
      {{}, {ref("vault:V-1")}, {}, {}, vault},
      {{edge_to("T-1", "T-2")}, {}, {{"home:T-2", "vault"}}, {}, vault},
      {{}, {ref("T-2")}, {{"home:T-2", "vault"}}, {}, vault},
      {{edge_to("T-1", "T-2")}, {}, {{"home:T-2", "work"}}, {{"home", "T-2"}}, private_copy},
      {{edge_to("T-1", "T-2")}, {}, {{"home:T-2", "work"}}, {}, std::nullopt},
      {{edge_to("T-1", "T-2")}, {}, {{"home:T-2", "other"}}, {}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Assigned, not appended, so the private T-2 of the fifth row does not make the two accepted
    // rows after it fail.
    context_.private_ids = c.private_ids;
    const auto checked = check(c.edges, c.delivers, c.placements);
    if (c.refused) {
      ASSERT_FALSE(checked.has_value()) << i;
      EXPECT_EQ(checked.error(), *c.refused) << i;
    } else {
      EXPECT_TRUE(checked.has_value()) << i;
    }
  }
  // V-1 and T-2 are not held by any source, so the answers must come from the declarations, the
  // placements and the context.
  EXPECT_TRUE(vault_->calls().empty());
  EXPECT_TRUE(home_->calls().empty());
}

// A name that cannot be classified is treated as strictly as a private one when writing to a
// destination not declared private. O-1 stands first in the list so that there is a finished
// classification to keep when the second name fails.
TEST_F(CopiedReferences, AnUnclassifiableNameRefusesTheWriteAndNothingIsReadIntoAPrivateOne) {
  auto refused = check({edge_to("T-1", "other:O-1"), edge_to("T-1", "nowhere:N-1")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError(engine_error::ReferenceUnclassified{
                                 "home:T-1", "nowhere:N-1",
                                 "no source of that name is configured to read it from", "work"}));
  // What was classified before stays.
  EXPECT_EQ(context_.public_references, (std::vector<GlobalId>{{"other", "O-1"}}));

  // With an empty context to start from, the two empty lists at the end prove that a private
  // destination skips classification, and the unknown source nowhere is therefore no obstacle.
  CopyContext fresh;
  world_.declare("work", SourceVisibility::Private);
  other_->clear_calls();
  ASSERT_TRUE(check_copied_references(world_.engine(), {"home", "T-1"}, "work",
                                      {edge_to("T-1", "nowhere:N-1")}, {}, {}, fresh)
                  .has_value());
  EXPECT_TRUE(fresh.public_references.empty());
  EXPECT_TRUE(fresh.private_ids.empty());
}

}  // namespace
}  // namespace veltrax::core::copy_test
