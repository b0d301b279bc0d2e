// The read verbs: lists, shows, dependency walks, search and the project
// graph.
#include "veltrax/driver/dispatch.hpp"
#include "veltrax/driver/verbs.hpp"

namespace veltrax::driver {

// Neither argument is read, which is why both are unnamed: the answer depends on the verb name
// alone, so no configuration, engine or source is touched.
VerbResult task_list(const cli::TaskListArgs&, const Invocation&) {
  return not_available("task list");
}
VerbResult task_deps(const cli::DependencyArgs&, const Invocation&) {
  return not_available("task deps");
}
VerbResult project_list(const cli::ProjectListArgs&, const Invocation&) {
  return not_available("project list");
}
VerbResult project_deps(const cli::DependencyArgs&, const Invocation&) {
  return not_available("project deps");
}
// The name passed is the verb as typed on the command line, with a space, not the function's name
// with its underscore.
VerbResult project_graph(const cli::GraphArgs&, const Invocation&) {
  return not_available("project graph");
}
VerbResult document_list(const cli::DocumentListArgs&, const Invocation&) {
  return not_available("document list");
}
VerbResult label_list(const cli::LabelListArgs&, const Invocation&) {
  return not_available("label list");
}
VerbResult search(const cli::SearchArgs&, const Invocation&) {
  return not_available("search");
}

}  // namespace veltrax::driver
