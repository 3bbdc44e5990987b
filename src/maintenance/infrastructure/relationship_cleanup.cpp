#include "maintenance/infrastructure/relationship_cleanup.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/infrastructure/sqlite.hpp"

namespace qv::maintenance {

namespace {

namespace sqlite = shared::sqlite;

// The longest path a cycle search follows before the edge that closes it.
constexpr std::size_t kMaxPathEdges = 32;

// The hierarchy edges whose ends are both active (not deleted, no alias id, no
// merged id), with the levels of both ends: one scan serves the cycle search
// and the direction rules.
constexpr std::string_view kActiveHierarchyEdgesSql = R"sql(
SELECT r.id, f.rowid, t.rowid, r.relation_type = 'narrower_than', f.level, t.level,
       printf('%012.6f:%s', COALESCE(r.confidence, 1.0), r.id)
FROM concept_relationships r
JOIN concepts f ON f.concept_id = r.from_id AND f.deleted_at IS NULL
JOIN concepts t ON t.concept_id = r.to_id AND t.deleted_at IS NULL
WHERE r.relation_type IN ('narrower_than', 'example_of')
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = r.from_id OR a.alias_id = r.to_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history h WHERE h.merged_id = r.from_id OR h.merged_id = r.to_id)
)sql";

// narrower_than only from an Idea to a Theme or an Idea; example_of only from
// an Example to a concept that is no Example.
bool breaks_level_direction(bool narrower, std::string_view from_level, std::string_view to_level) {
  if (narrower) return !(from_level == "Idea" && (to_level == "Theme" || to_level == "Idea"));
  return !(from_level == "Example" && to_level != "Example");
}

// An edge keeps only its score, printf('%012.6f:%s', confidence, id), whose
// byte order is confidence order, then id order; the id follows the first ':'.
// The scores live in one text of the graph, so that reading a large hierarchy
// costs no allocation per edge.
struct Edge {
  std::uint32_t to = 0;
  std::uint32_t score_begin = 0;
  std::uint32_t score_size = 0;
};

// The active narrower_than edges as adjacency arrays: the edges leaving
// vertex v are edges[first_edge[v]] up to edges[first_edge[v + 1]].
struct NarrowerGraph {
  std::vector<std::uint32_t> first_edge{0};
  std::vector<Edge> edges;
  std::string scores;
  std::vector<std::string> self_loops;
  // Edges of either type whose direction breaks the level rules.
  std::vector<std::string> misdirected;

  std::size_t vertex_count() const { return first_edge.size() - 1; }
  std::span<const Edge> out(std::uint32_t v) const {
    return std::span<const Edge>(edges).subspan(first_edge[v], first_edge[v + 1] - first_edge[v]);
  }
};

struct RawEdge {
  std::int64_t from_row = 0;
  std::int64_t to_row = 0;
  Edge edge;
};

// Numbers the concepts 0, 1, … by their row numbers and sorts the edges by
// their start, without a string or a hash per edge where the row numbers are dense.
void build_adjacency(NarrowerGraph& graph, std::vector<RawEdge>& raw) {
  std::int64_t min_row = 0;
  std::int64_t max_row = 0;
  for (const auto& r : raw) {
    min_row = std::min({min_row, r.from_row, r.to_row});
    max_row = std::max({max_row, r.from_row, r.to_row});
  }
  const bool use_dense = min_row >= 0 && static_cast<std::uint64_t>(max_row) < 4 * raw.size() + 4096;
  std::vector<std::uint32_t> dense(use_dense ? static_cast<std::size_t>(max_row) + 1 : 0, UINT32_MAX);
  std::unordered_map<std::int64_t, std::uint32_t> sparse;
  std::uint32_t count = 0;
  const auto number = [&](std::int64_t row) -> std::uint32_t {
    if (use_dense) {
      std::uint32_t& slot = dense[static_cast<std::size_t>(row)];
      if (slot == UINT32_MAX) slot = count++;
      return slot;
    }
    const auto [found, inserted] = sparse.try_emplace(row, count);
    if (inserted) ++count;
    return found->second;
  };
  std::vector<std::uint32_t> from(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    from[i] = number(raw[i].from_row);
    raw[i].edge.to = number(raw[i].to_row);
  }
  graph.first_edge.assign(static_cast<std::size_t>(count) + 1, 0);
  for (const std::uint32_t f : from) ++graph.first_edge[f + 1];
  for (std::size_t v = 0; v < count; ++v) graph.first_edge[v + 1] += graph.first_edge[v];
  graph.edges.resize(raw.size());
  std::vector<std::uint32_t> next(graph.first_edge.begin(), graph.first_edge.end() - 1);
  for (std::size_t i = 0; i < raw.size(); ++i) graph.edges[next[from[i]]++] = raw[i].edge;
}

shared::Result<NarrowerGraph> load_graph(shared::AppDatabaseConnection& connection) {
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kActiveHierarchyEdgesSql), "failed to prepare cycle detection query"));
  NarrowerGraph graph;
  std::vector<RawEdge> raw;
  bool first = true;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(sqlite::to_domain_error(
          first ? "failed to detect relationship cycles" : "failed to decode cycle row", stepped.error()));
    }
    first = false;
    if (!*stepped) break;
    const bool narrower = statement.column_bool(3);
    if (breaks_level_direction(narrower, statement.column_text_view(4), statement.column_text_view(5))) {
      graph.misdirected.push_back(statement.column_text(0));
    }
    if (!narrower) continue;
    // Concepts are told apart by their row numbers, which cost no text to compare.
    const std::int64_t from_row = statement.column_int64(1);
    const std::int64_t to_row = statement.column_int64(2);
    if (from_row == to_row) {
      graph.self_loops.push_back(statement.column_text(0));
      continue;
    }
    const std::string_view score = statement.column_text_view(6);
    raw.push_back(
        RawEdge{from_row, to_row,
                Edge{0, static_cast<std::uint32_t>(graph.scores.size()), static_cast<std::uint32_t>(score.size())}});
    graph.scores.append(score);
  }
  build_adjacency(graph, raw);
  return graph;
}

std::string_view score_of(const NarrowerGraph& graph, const Edge& edge) {
  return std::string_view(graph.scores).substr(edge.score_begin, edge.score_size);
}

// Tarjan's algorithm without recursion: the component number of every vertex.
std::vector<std::uint32_t> strongly_connected_components(const NarrowerGraph& graph,
                                                         std::vector<std::uint32_t>& sizes) {
  constexpr std::uint32_t kUnvisited = UINT32_MAX;
  const std::size_t n = graph.vertex_count();
  std::vector<std::uint32_t> order(n, kUnvisited), low(n, 0), component(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;
  std::uint32_t counter = 0;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (order[start] != kUnvisited) continue;
    calls.emplace_back(start, 0);
    order[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    while (!calls.empty()) {
      auto& [v, next] = calls.back();
      if (next < graph.out(v).size()) {
        const std::uint32_t w = graph.out(v)[next++].to;
        if (order[w] == kUnvisited) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] == order[done]) {
        const auto number = static_cast<std::uint32_t>(sizes.size());
        std::uint32_t size = 0;
        std::uint32_t w = 0;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component[w] = number;
          ++size;
        } while (w != done);
        sizes.push_back(size);
      }
    }
  }
  return component;
}

// Every simple cycle of at most kMaxPathEdges + 1 edges inside one component is
// walked once, from its smallest vertex; its weakest edge joins the result.
void collect_weakest_cycle_edges(const NarrowerGraph& graph, std::vector<std::string>& weakest) {
  std::vector<std::uint32_t> sizes;
  const std::vector<std::uint32_t> component = strongly_connected_components(graph, sizes);
  const std::size_t n = graph.vertex_count();
  std::vector<bool> on_path(n, false);
  struct Frame {
    std::uint32_t vertex;
    std::size_t next;
    // The weakest edge of the path up to this vertex, none at the root.
    const Edge* weakest;
  };
  std::vector<Frame> path;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (sizes[component[root]] < 2) continue;
    path.assign(1, Frame{root, 0, nullptr});
    on_path[root] = true;
    while (!path.empty()) {
      Frame& frame = path.back();
      const auto edges = graph.out(frame.vertex);
      if (frame.next == edges.size()) {
        on_path[frame.vertex] = false;
        path.pop_back();
        continue;
      }
      const Edge& edge = edges[frame.next++];
      if (edge.to < root || component[edge.to] != component[root]) continue;
      const Edge* weakest_so_far =
          frame.weakest == nullptr || score_of(graph, edge) < score_of(graph, *frame.weakest) ? &edge : frame.weakest;
      if (edge.to == root) {
        const std::string_view score = score_of(graph, *weakest_so_far);
        weakest.emplace_back(score.substr(score.find(':') + 1));
        continue;
      }
      // path.size() - 1 edges lead here; a path grows while it is shorter than kMaxPathEdges.
      if (on_path[edge.to] || path.size() > kMaxPathEdges) continue;
      on_path[edge.to] = true;
      path.push_back(Frame{edge.to, 0, weakest_so_far});
    }
  }
}

}  // namespace

shared::Result<std::vector<std::string>> find_inconsistent_relationships(const shared::AppDatabase& database) {
  auto connection = QV_TRY(database.connection());
  const NarrowerGraph graph = QV_TRY(load_graph(connection));
  std::vector<std::string> ids = graph.misdirected;
  ids.insert(ids.end(), graph.self_loops.begin(), graph.self_loops.end());
  collect_weakest_cycle_edges(graph, ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

shared::Result<RelationshipCleanupOutcome> cleanup_relationships(const shared::AppDatabase& database) {
  const std::vector<std::string> ids = QV_TRY(find_inconsistent_relationships(database));
  RelationshipCleanupOutcome outcome;
  outcome.relationships_removed =
      QV_TRY(database.with_transaction([&](sqlite::Connection& connection) -> shared::Result<std::uint64_t> {
        std::uint64_t removed = 0;
        for (const std::string& id : ids) {
          removed += static_cast<std::uint64_t>(
              QV_TRY(sqlite::with_context(connection.execute("DELETE FROM concept_relationships WHERE id = ?1", id),
                                          "failed to remove inconsistent relationship")));
        }
        return removed;
      }));
  return outcome;
}

}  // namespace qv::maintenance
