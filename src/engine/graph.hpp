#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkor {

// A directed graph over named vertices whose edges carry a signed value. Vertices are numbered densely in order
// of first appearance and never removed; a pair of vertices has at most one edge in each direction.
class Graph {
public:
    using Adjacency = std::vector<std::unordered_map<uint64_t, int64_t>>;

    // overwriteValues: whether adding an existing edge replaces its value (true) or keeps the first (false).
    explicit Graph(bool overwriteValues) : overwriteValues(overwriteValues) {}

    uint64_t addVertex(const std::string& name);
    void addEdge(const std::string& source, const std::string& target, int64_t value);
    void removeEdge(const std::string& source, const std::string& target);
    void removeEdge(uint64_t source, uint64_t target);

    const Adjacency& getEdges() const { return adjacency; }
    const std::string& getValue(uint64_t index) const { return vertexNames[index]; }
    uint64_t getNumVertices() const { return vertexCount; }
    uint64_t getNumEdges() const;
    bool haveIncomingEdges(uint64_t index) const;
    // Index of a named vertex, or getNumVertices() when there is none.
    uint64_t findVertex(const std::string& name) const;

    // Strongly connected components (Tarjan), each after every component it reaches; within one, the names in
    // pop order, the root last.
    std::vector<std::vector<std::string>> calculateStrongComponent() const;
    // Layers of a topological order (Kahn); a vertex's layer is the longest path that ends at it. Raises
    // std::runtime_error on a cycle, a self-loop included.
    std::vector<std::vector<std::string>> calculateTopologicalSort() const;
    std::string getDotFormat(const std::string& graphName) const;

private:
    std::vector<std::vector<uint64_t>> tarjan() const;
    std::vector<std::vector<uint64_t>> kahn() const;

    uint64_t vertexCount = 0;
    std::unordered_map<std::string, uint64_t> vertexIndex;
    std::vector<std::string> vertexNames;
    Adjacency adjacency;
    bool overwriteValues;
};

} // namespace zelkor
