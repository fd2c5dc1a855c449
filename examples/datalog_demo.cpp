// Parses a small Datalog program, stores its facts, prints the queried relations,
// and explains a program with rules without running it.
#include <cstdio>
#include <iostream>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"

int main() {
    using namespace zelkor;
    ZelkorDB db;
    const char* argv[] = {"ZelkorDB", "-t", "2", "-l", "/dev/null"};
    if (db.parseArgs(5, argv) != 0) {
        return 1;
    }

    // Facts of every type the parser reads, a range fact, and two queries.
    db.runFromInputString(R"(
        edge(1, 2). edge(2, 3). edge(3, 4).
        city("Lisbon", 38.72). city('Kyoto', 35.01).
        slot(1..2, 10..11).
        edge(X, Y)? city(N, L)? slot(A, B)?
    )");
    std::cout << "-- stored facts of the queried predicates:" << std::endl;
    db.print();

    std::cout << "-- rules of a transitive closure, as the engine reads them:" << std::endl;
    std::cout << db.explainFromInputString(R"(
        path(X, Y) :- edge(X, Y).
        path(X, Y) :- path(X, Z), edge(Z, Y).
        path(X, Y)?
    )");

    // Errors come back as exceptions with the engine's own messages.
    try {
        db.runFromInputString("p(X) :- q(Y).");
    } catch (const std::exception& e) {
        std::cout << "-- an unsafe rule is refused: " << e.what() << std::endl;
    }
    return 0;
}
