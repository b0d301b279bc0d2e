// `task delete`, `project delete` and `document delete`. Every id is read
// and checked before anything is deleted: a source that cannot delete, an
// item its source does not hold and an item others hold on to (without
// --force) each refuse the whole command. Then the deletion is confirmed:
// by --yes, or at a terminal by the person there; with neither, nothing is
// deleted. --dry-run reports what would go and stops before that.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/terminal.hpp"
#include "veltrax-core/engine/deletion.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::driver {
namespace {

namespace render = cli::render;

// Appends a plain s, so it suits words with a regular plural.
std::string plural(api::RenderedItemKind kind) {
  return std::string(api::word(kind)) + "s";
}

// Joins the holders into one phrase, for example "A depends on it, B is filed under it, and more".
// With no holders and more_held_by unset the result is empty, so the callers test both before
// using it.
std::string held_text(const core::DeletionCandidate& item) {
  std::vector<std::string> parts;
  for (const core::Holder& holder : item.held_by) {
    // There is no default case: a new HoldKind would add no text for its holder until it gets a
    // case here.
    switch (holder.hold) {
      case core::HoldKind::depends_on:
        parts.push_back(fmt::format("{} depends on it", holder.id.to_string()));
        break;
      case core::HoldKind::delivers:
        parts.push_back(fmt::format("{} delivers it", holder.id.to_string()));
        break;
      case core::HoldKind::filed_under:
        parts.push_back(fmt::format("{} is filed under it", holder.id.to_string()));
        break;
      case core::HoldKind::related_to:
        parts.push_back(fmt::format("{} is related to it", holder.id.to_string()));
        break;
    }
  }
  if (item.more_held_by) parts.emplace_back("and more");
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Holders that are deleted by the same command hold on to nothing after it.
void drop_holders_deleted_too(std::vector<core::DeletionCandidate>& items) {
  // The ids are gathered from the whole list before any holder is dropped, so the order of naming
  // does not matter: with A held by B, naming A then B or B then A both clear that holder.
  // more_held_by is left as it is, since holders that are not listed cannot be matched against the
  // named ids; such an item still needs --force.
  std::vector<core::GlobalId> named;
  for (const auto& item : items) named.push_back(item.id);
  for (auto& item : items) {
    std::erase_if(item.held_by, [&](const core::Holder& holder) {
      return std::ranges::find(named, holder.id) != named.end();
    });
  }
}

// Speaks of one item; the caller stops at the first held one, so others may turn up on the next
// run.
Failure held_refusal(const core::DeletionCandidate& item) {
  return render::refusal(
      "delete-held",
      fmt::format("{} {} is held by other items, so nothing was deleted: {}\nnext: remove those "
                  "references first, or pass --force to delete it all the same",
                  api::word(item.kind), item.id.to_string(), held_text(item)));
}

// Gives each item a line of its own, with a further indented line when it is held. The text ends
// in a newline, so the question that follows starts on a fresh line.
std::string listed_items(const std::vector<core::DeletionCandidate>& items) {
  std::string text;
  for (const auto& item : items) {
    text += fmt::format("  {}: {}\n", item.id.to_string(), item.title);
    if (!item.held_by.empty() || item.more_held_by) {
      text += fmt::format("    held: {}\n", held_text(item));
    }
  }
  return text;
}

// Asks at the terminal; true for a yes.
std::expected<bool, Failure> confirmed_at_terminal(
    platform::Terminal& terminal, api::RenderedItemKind kind,
    const std::vector<core::DeletionCandidate>& items, const render::TextStyle& style) {
  std::string question;
  // A single item is named within the question itself. For several, the list is written first and
  // the question stays short.
  if (items.size() == 1) {
    question = fmt::format("Delete {} {}: {}?", api::word(kind),
                           style.show(items[0].id.to_string()), style.show(items[0].title));
    // Holders get this far only under --force, since item_delete refuses a held item otherwise.
    // They are shown ahead of the question so that the person sees what will lose its reference.
    if (!items[0].held_by.empty() || items[0].more_held_by) {
      question =
          fmt::format("{} {} is held: {}\n{}", api::word(kind), style.show(items[0].id.to_string()),
                      style.show(held_text(items[0])), question);
    }
  } else {
    // If the list cannot be shown, the command is refused rather than asking about items the
    // person has not seen.
    if (auto shown = terminal.write(fmt::format("About to delete {} {}:\n{}", items.size(),
                                                plural(kind), style.show(listed_items(items))));
        !shown) {
      return std::unexpected(
          render::refusal("delete-prompt", "the prompt could not be shown: " + shown.error()));
    }
    question = "Delete them?";
  }
  const auto check = [](const std::string& entry) -> std::expected<void, std::string> {
    std::string lower = entry;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // An empty entry is accepted, and since it equals none of the spellings compared below it
    // counts as no, the default shown by the capital N in [y/N].
    if (lower.empty() || lower == "y" || lower == "yes" || lower == "n" || lower == "no") return {};
    return std::unexpected(fmt::format("answer y or n, not {}", entry));
  };
  auto answer = platform::input_line(terminal, question + " [y/N] ", check);
  // No answer at all is different from a no: it becomes delete-unconfirmed with the reason, while
  // a no becomes delete-declined in confirm.
  if (!answer) {
    return std::unexpected(render::refusal(
        "delete-unconfirmed",
        fmt::format("nothing was deleted: the question stopped: {}\nnext: run it again and "
                    "answer y, or pass --yes",
                    answer.error())));
  }
  return *answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "Yes" ||
         *answer == "YES";
}

// The confirmation: --yes, or a yes at the terminal.
std::expected<void, Failure> confirm(const cli::DeleteArgs& args, api::RenderedItemKind kind,
                                     const std::vector<core::DeletionCandidate>& items,
                                     const Invocation& inv) {
  // Comes before the terminal is looked at, so --yes also works in scripts and with prompting
  // turned off.
  if (args.yes) return {};
  platform::StandardTerminal terminal;
  // The question is styled for the error stream and answered on input, so both must be terminals.
  // Standard output is not tested: sending the report to a file does not prevent the question.
  const bool at_terminal = terminal.input_is_terminal() && terminal.error_is_terminal();
  if (!at_terminal || !inv.loaded.config.interactive) {
    return std::unexpected(render::refusal(
        "delete-unconfirmed",
        fmt::format("nothing was deleted: a delete is confirmed at a terminal, and {}\nnext: pass "
                    "--yes to delete without asking, or --dry-run to see what would go",
                    at_terminal ? "prompting is turned off" : "there is none to ask at")));
  }
  auto yes = confirmed_at_terminal(terminal, kind, items, inv.console.err_style());
  if (!yes) return std::unexpected(std::move(yes).error());
  // Here the question was answered, and the answer was not a yes. The caller gets a failure, so a
  // declined delete does not end with exit code 0.
  if (!*yes) {
    return std::unexpected(
        render::refusal("delete-declined", "nothing was deleted: the deletion was not confirmed"));
  }
  return {};
}

// The ids named, each once, in the order first named.
std::expected<std::vector<core::GlobalId>, Failure> named_ids(const cli::DeleteArgs& args) {
  // Removes equal ids only. Two different names for one item pass through here and are caught in
  // item_delete, once the source has told the item's own id.
  VELTRAX_TRY(ids, qualified_ids_arg(args.id));
  std::vector<core::GlobalId> unique;
  for (auto& id : ids) {
    if (std::ranges::find(unique, id) == unique.end()) unique.push_back(std::move(id));
  }
  return unique;
}

std::expected<void, Failure> check_can_delete(const core::Engine& engine,
                                              const cli::DeleteArgs& args,
                                              api::RenderedItemKind kind,
                                              const core::GlobalId& id) {
  // There are two layers: a failure to find out ends the command through VELTRAX_TRY, while a
  // value in the result means that the source is known to be unable to delete, and why.
  VELTRAX_TRY(unsupported, engine_result(core::deletion_unsupported(engine, kind, id)));
  if (unsupported) {
    return std::unexpected(render::refusal(
        "delete-unsupported",
        fmt::format("source {} (plugin {}) cannot delete {}: {}; nothing was deleted\nnext: "
                    "delete {} where the source keeps it",
                    unsupported->source, unsupported->plugin, plural(kind), unsupported->reason,
                    id.to_string())));
  }
  // Tested for each id, so naming one item from a source with another plugin refuses the whole
  // command, even when the rest are board items.
  if (args.with_issue) {
    VELTRAX_TRY(built, engine_result(core::built_source_named(engine, id.source)));
    const std::string plugin = core::source_kind(built);
    if (plugin != "github-projects") {
      return std::unexpected(render::refusal(
          "delete-with-issue",
          fmt::format("--with-issue deletes the issue behind a GitHub board's item, and source {} "
                      "uses plugin {}; nothing was deleted\nnext: leave --with-issue out",
                      id.source, plugin)));
    }
  }
  return {};
}

}  // namespace

// Works in two passes. The first checks and plans each id without deleting, so a bad last id
// leaves the earlier items in place; the second deletes the planned items in the order named.
VerbResult item_delete(const cli::DeleteArgs& args, api::RenderedItemKind kind,
                       const Invocation& inv) {
  VELTRAX_TRY(ids, named_ids(args));
  const core::Engine engine = engine_for_command(inv);
  CommandEnd end(engine);

  std::vector<core::DeletionCandidate> items;
  for (const core::GlobalId& id : ids) {
    if (auto can = check_can_delete(engine, args, kind, id); !can) {
      return std::unexpected(std::move(can).error());
    }
    VELTRAX_TRY(candidate, engine_result(core::plan_deletion(engine, kind, id)));
    // Another name of an item named already (a Linear issue by key and by
    // id) is that item, deleted once.
    if (std::ranges::any_of(items, [&](const auto& item) { return item.id == candidate.id; })) {
      continue;
    }
    items.push_back(std::move(candidate));
  }
  // Must run before the hold check, or deleting an item together with its only holder would need
  // --force. The prompt and the report then also show only the holders that remain.
  drop_holders_deleted_too(items);
  // Applies to --dry-run as well, so a dry run of a held item is refused just as the real delete
  // would be.
  if (!args.force) {
    for (const auto& item : items) {
      if (!item.held_by.empty() || item.more_held_by) return std::unexpected(held_refusal(item));
    }
  }

  // Starts empty and grows with each finished deletion, so at a failure it holds exactly the items
  // already gone.
  core::ItemsDeleted report{args.dry_run, {}};
  if (!args.dry_run) {
    if (auto confirmed = confirm(args, kind, items, inv); !confirmed) {
      return std::unexpected(std::move(confirmed).error());
    }
    const auto reach = args.with_issue ? core::DeletionReach::whole : core::DeletionReach::item;
    for (auto& item : items) {
      // The first failure stops the loop; nothing is rolled back and later items are not tried.
      // With A, B and C named and B failing, the message says that A was deleted first and then B
      // was not, and C stays untouched.
      if (auto deleted = core::run_deletion(engine, item, reach); !deleted) {
        Failure failure = core::failure_from_engine_error(deleted.error());
        if (!report.items.empty()) {
          std::vector<std::string> done;
          for (const auto& gone : report.items) done.push_back(gone.id.to_string());
          failure.message =
              fmt::format("{} was deleted first, then {} {} was not: {}", fmt::join(done, ", "),
                          api::word(kind), item.id.to_string(), failure.message);
        }
        return std::unexpected(std::move(failure));
      }
      // Moved only after the deletion succeeded, because the failure branch above still needs the
      // item's id.
      report.items.push_back(std::move(item));
    }
  } else {
    // On a dry run the plan itself is the report, and report.dry_run marks it as something not
    // carried out.
    report.items = std::move(items);
  }
  VELTRAX_END_COMMAND(end);
  if (auto printed = render::print_items_deleted(inv.console, inv.loaded.config.output, report,
                                                 "the deletion");
      !printed) {
    return std::unexpected(std::move(printed).error());
  }
  return 0;
}

}  // namespace veltrax::driver
