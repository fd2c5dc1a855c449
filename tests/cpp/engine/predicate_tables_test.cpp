/*
 * Checks how a predicate's rows are stored, from single facts and ranges to whole appended chunks.
 * Facts first wait as pending: they count at once and may widen the column types, but become
 * chunks only when initializeChunks runs. Appended chunks go straight to the collection, which
 * must own their memory and keeps a partial chunk last. Further tests cover refused input, several
 * threads sharing one table, later widening of stored rows, and the change counter by which others
 * notice that rows changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/error_handler.hpp"
#include "engine_fixtures.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;
using testing_support::expectRaises;

const LogicalType INTEGER_TYPE(LogicalTypeId::INTEGER);
const LogicalType BIGINT_TYPE(LogicalTypeId::BIGINT);
const LogicalType DOUBLE_TYPE(LogicalTypeId::DOUBLE);
const LogicalType STRING_TYPE(LogicalTypeId::STRING);
const LogicalType UNKNOWN_TYPE(LogicalTypeId::UNKNOWN);

using PredicateTablesTest = EngineTest;

TEST_F(PredicateTablesTest, NewTablesHaveUnknownColumnsAndNoRows) {
    PredicateTables& p = tables("p", 3);
    // Columns have no type until rows arrive or types are set; the first fact or chunk then
    // decides them.
    EXPECT_EQ(p.getTypes(), std::vector<LogicalType>(3, UNKNOWN_TYPE));
    EXPECT_EQ(p.getCount(), 0u);
    EXPECT_FALSE(p.hasDistinctTable());
    EXPECT_FALSE(p.hasDelta());
    EXPECT_FALSE(p.hasPendingFacts());
    EXPECT_TRUE(p.getPredicate()->isInternal());
    EXPECT_FALSE(p.getPredicate()->isDistinct());
}

// The type checks come before initializeChunks, because widening happens as facts are added. The
// rows are compared after it, when they must all have the final type, including those added before
// the widening.
TEST_F(PredicateTablesTest, FactsWidenColumnsAndRowsTakeTheWidenedType) {
    struct Case {
        const char* name;
        Rows facts;
        std::vector<LogicalType> types;
        Rows stored;
    };
    const std::vector<Case> cases = {
        {"int then double", {{Value(int32_t(1))}, {Value(2.5)}}, {DOUBLE_TYPE}, {{Value(1.0)}, {Value(2.5)}}},
        {"tinyint then smallint",
         {{Value(int8_t(1))}, {Value(int16_t(300))}},
         {LogicalType(LogicalTypeId::SMALLINT)},
         {{Value(int16_t(1))}, {Value(int16_t(300))}}},
        {"unsigned meets signed",
         {{Value(uint8_t(200))}, {Value(int8_t(-1))}},
         {LogicalType(LogicalTypeId::SMALLINT)},
         {{Value(int16_t(200))}, {Value(int16_t(-1))}}},
        {"strings stay strings",
         {{Value("Ann Lee"), Value(int32_t(1))}, {Value("a string longer than the inline prefix"), Value(int64_t(5))}},
         {STRING_TYPE, BIGINT_TYPE},
         {{Value("Ann Lee"), Value(int64_t(1))}, {Value("a string longer than the inline prefix"), Value(int64_t(5))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name serves as the predicate name, which gives each case a table of its own.
        PredicateTables& p = tables(c.name, uint32_t(c.facts[0].size()));
        for (const Row& fact : c.facts) {
            p.addFactRow(fact);
        }
        EXPECT_EQ(p.getTypes(), c.types);
        EXPECT_EQ(p.getCount(), c.facts.size());
        p.initializeChunks();
        EXPECT_FALSE(p.hasPendingFacts());
        EXPECT_EQ(collectionRows(p), c.stored);
        EXPECT_EQ(p.chunkCollection.types, c.types);
    }
}

TEST_F(PredicateTablesTest, StoredRowsNeverPointIntoMemoryTheEngineDoesNotOwn) {
    PredicateTables& p = tables("p", 1);
    p.types = {LogicalType(LogicalTypeId::BIGINT)};
    std::vector<int64_t> foreign(STANDARD_VECTOR_SIZE);
    for (uint64_t i = 0; i < foreign.size(); i++) {
        foreign[i] = int64_t(i);
    }
    DataChunk chunk;
    chunk.initialize(p.types);
    // Replaces the column with a vector that merely points at foreign. The chunk is full, so
    // storing it by reference would be tempting, but nothing keeps that array alive for the
    // engine.
    chunk.columns[0] = Vector(p.types[0], reinterpret_cast<uint8_t*>(foreign.data()));
    chunk.count = STANDARD_VECTOR_SIZE;
    p.appendInChunkCollection(chunk);
    // Overwrites the source after the append. A stored row that still pointed there would now read
    // -1.
    std::fill(foreign.begin(), foreign.end(), -1);
    ASSERT_EQ(p.getCount(), STANDARD_VECTOR_SIZE);
    EXPECT_EQ(p.getValue(0, 0), Value(int64_t(0)));
    EXPECT_EQ(p.getValue(0, 1023), Value(int64_t(1023)));
}

TEST_F(PredicateTablesTest, FactOfAtomStoresItsTermValues) {
    PredicateTables& p = tables("name", 2);
    // Goes through an atom's terms, where most tests pass ready values to addFactRow; the stored
    // row has to come out the same.
    p.addFact(factAtom(p, [] {
        std::vector<Term> terms;
        terms.emplace_back(std::string("Bo"), false);
        terms.emplace_back(int32_t(7));
        return terms;
    }()));
    p.initializeChunks();
    EXPECT_EQ(collectionRows(p), (Rows{{Value("Bo"), Value(int32_t(7))}}));
}

TEST_F(PredicateTablesTest, RefusedFactsLeaveTheTableUnchanged) {
    PredicateTables& p = tables("p", 1);
    // Makes the column INTEGER, so that the string facts below conflict with it.
    p.addFactRow({Value(int32_t(1))});
    std::vector<Term> arith;
    // An arithmetic term is refused, not evaluated: 1 + 2 does not become the fact p(3).
    arith.push_back(Term::createArith(Term(int32_t(1)), Term(int32_t(2)), Operator::ADD));
    expectRaises<NotImplementedException>([&] { p.addFact(factAtom(p, std::move(arith))); },
                                          "Arith term in fact not implemented!");
    expectRaises<GenericException>([&] { p.addFactRow({Value("text")}); },
                                          "Type mismatch: cannot combine rows containing both strings and numbers.\n"
                                          "Column 1 of p/1 is INTEGER; the fact gives \"text\": STRING");
    std::vector<Term> text;
    text.emplace_back(std::string("text"), false);
    // The same mismatch as above, but reached through an atom, so the message also quotes the
    // fact.
    expectRaises<GenericException>([&] { p.addFact(factAtom(p, std::move(text))); },
                                          "Type mismatch: cannot combine rows containing both strings and numbers.\n"
                                          "In fact: p(\"text\").\nColumn 1 of p/1 is INTEGER; the fact gives \"text\": "
                                          "STRING");
    // Type and count are both checked, because a refusal that came after the column was widened or
    // the row was queued would leave a trace in one of them.
    EXPECT_EQ(p.getTypes(), std::vector<LogicalType>{INTEGER_TYPE});
    EXPECT_EQ(p.getCount(), 1u);
    p.initializeChunks();
    EXPECT_EQ(collectionRows(p), (Rows{{Value(int32_t(1))}}));
}

TEST_F(PredicateTablesTest, RangeFactCountsBeforeMaterialisingAndFirstRangeVariesFastest) {
    PredicateTables& p = tables("p", 3);
    std::vector<Term> terms;
    // The ranges have three and two values and the constant has one, so the fact stands for 3 * 1
    // * 2 = 6 rows.
    terms.push_back(range(1, 3));
    terms.emplace_back(int32_t(7));
    terms.push_back(range(10, 11));
    p.addFact(factAtom(p, std::move(terms)));
    EXPECT_EQ(p.getCount(), 6u);
    EXPECT_EQ(p.chunkCollection.count, 0u) << "nothing is materialised before a reader asks";
    p.initializeChunks();
    // Range columns hold 64-bit values, while the constant 7 keeps its 32-bit type.
    auto row = [](int64_t a, int32_t b, int64_t c) { return Row{Value(a), Value(b), Value(c)}; };
    EXPECT_EQ(collectionRows(p), (Rows{row(1, 7, 10), row(2, 7, 10), row(3, 7, 10), row(1, 7, 11), row(2, 7, 11),
                                       row(3, 7, 11)}));
    EXPECT_EQ(p.getCount(), 6u);
}

TEST_F(PredicateTablesTest, FactsBecomeChunksOf1024Rows) {
    struct Case {
        const char* name;
        // A negative value picks the descending range 3..1, which yields no rows; the number
        // itself is not used.
        int rangeHi;    // p(1..rangeHi) when not 0
        int plainFacts; // p(0), p(1), ... otherwise
        std::vector<uint64_t> chunkSizes;
    };
    const std::vector<Case> cases = {
        {"range of 2000", 2000, 0, {1024, 976}},
        {"range of exactly 1024", 1024, 0, {1024}},
        {"1500 plain facts", 0, 1500, {1024, 476}},
        {"descending range", -5, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PredicateTables& p = tables(c.name, 1);
        if (c.plainFacts > 0) {
            for (int i = 0; i < c.plainFacts; i++) {
                p.addFactRow({Value(int32_t(i))});
            }
        } else {
            std::vector<Term> terms;
            terms.push_back(c.rangeHi > 0 ? range(1, c.rangeHi) : range(3, 1));
            p.addFact(factAtom(p, std::move(terms)));
        }
        uint64_t expectedRows = 0;
        for (uint64_t size : c.chunkSizes) {
            expectedRows += size;
        }
        // Counted before and after materialising: the pending count and the stored count must
        // agree.
        EXPECT_EQ(p.getCount(), expectedRows);
        p.initializeChunks();
        std::vector<uint64_t> sizes;
        for (const auto& chunk : p.chunkCollection.chunks) {
            sizes.push_back(chunk->count);
        }
        // Exactly 1024 rows give one chunk with no empty one behind it, and an empty range gives
        // no chunk at all.
        EXPECT_EQ(sizes, c.chunkSizes);
        EXPECT_EQ(p.getCount(), expectedRows);
        Rows rows = collectionRows(p);
        for (uint64_t r = 0; r < rows.size(); r++) {
            // Plain facts start at 0 and ranges at 1. The cast on the next line evens out the
            // types, as plain facts are 32-bit here and range values 64-bit.
            int64_t expected = c.plainFacts > 0 ? int64_t(r) : int64_t(r + 1);
            ASSERT_EQ(rows[r][0].cast(PhysicalType::BIGINT), Value(expected)) << "row " << r;
        }
    }
}

TEST_F(PredicateTablesTest, RangeRowsTakeTheColumnTypesOfOtherFacts) {
    PredicateTables& p = tables("p", 2);
    // 5000000000 does not fit in 32 bits, so the second column is BIGINT, and the first is DOUBLE.
    // The range rows, integers by themselves, must be converted to both.
    p.addFactRow({Value(2.5), Value(int64_t(5000000000))});
    std::vector<Term> terms;
    terms.push_back(range(1, 1500));
    terms.emplace_back(int32_t(7));
    p.addFact(factAtom(p, std::move(terms)));
    EXPECT_EQ(p.getTypes(), (std::vector<LogicalType>{DOUBLE_TYPE, BIGINT_TYPE}));
    p.initializeChunks();
    EXPECT_EQ(p.getCount(), 1501u);
    for (const auto& chunk : p.chunkCollection.chunks) {
        EXPECT_EQ(chunk->getTypes(), p.getTypes());
    }
    Rows rows = collectionRows(p);
    EXPECT_EQ(rows[0], (Row{Value(2.5), Value(int64_t(5000000000))}));
    EXPECT_EQ(rows[1], (Row{Value(1.0), Value(int64_t(7))}));
    // The plain fact is row 0, so the range value n sits at row n and 1500 is the last of 1501
    // rows.
    EXPECT_EQ(rows[1500], (Row{Value(1500.0), Value(int64_t(7))}));
}

TEST_F(PredicateTablesTest, RangeProductsUse64Bits) {
    RangeFact fact;
    fact.terms.push_back(range(1, 100000));
    fact.terms.push_back(range(1, 100000));
    // 100000 * 100000 is more than 32 bits can hold, so a narrower product would wrap around.
    EXPECT_EQ(getRangeRowCount(fact), 10000000000ull);
    fact.terms.push_back(range(5, 4));
    EXPECT_EQ(getRangeRowCount(fact), 0u);
    // One empty range makes the whole product empty. The chunks are requested only now, since
    // building the ten billion rows of the earlier product would not be practical.
    EXPECT_TRUE(getChunksFromRange(fact, {BIGINT_TYPE, BIGINT_TYPE, BIGINT_TYPE}).empty());
}

TEST_F(PredicateTablesTest, FactsOfALaterRequestWidenRowsStoredEarlier) {
    PredicateTables& p = tables("p", 1);
    p.addFactRow({Value(int32_t(1))});
    p.initializeChunks();
    // The first row is already stored as INTEGER when this fact arrives, so the widening has to
    // rewrite stored chunks and not just pending facts.
    p.addFactRow({Value(2.5)});
    p.initializeChunks();
    EXPECT_EQ(collectionRows(p), (Rows{{Value(1.0)}, {Value(2.5)}}));
    EXPECT_EQ(p.getCount(), 2u);
}

TEST_F(PredicateTablesTest, PendingFactsAddToStoredRowsInTheCount) {
    PredicateTables& p = tables("p", 1);
    p.addFactRow({Value(int32_t(1))});
    p.initializeChunks();
    p.addFactRow({Value(int32_t(2))});
    // One stored row and one pending fact; asking for the count needs no materialising first.
    EXPECT_EQ(p.getCount(), 2u);
}

// A full chunk of long strings whose bytes live in `arena`, as a hash table's or a page's rows do; the element
// array has an owner, so the chunk is taken over whole. How its column keeps the bytes varies by case.
std::unique_ptr<DataChunk> chunkOverArena(std::vector<char>& arena, bool ownHeapToo) {
    const LogicalType type(LogicalTypeId::STRING);
    auto chunk = std::make_unique<DataChunk>();
    chunk->initialize({type});
    auto* strings = FlatVector::getData<ZelkString>(chunk->columns[0]);
    for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        char* row = arena.data() + i * 32;
        std::snprintf(row, 32, "a key longer than inline %05llu", static_cast<unsigned long long>(i));
        strings[i] = ZelkString(row, 30, row);
    }
    if (ownHeapToo) {
        // Most rows in the vector's own heap, one left in the arena: one foreign string is enough to copy.
        for (uint64_t i = 1; i < STANDARD_VECTOR_SIZE; i++) {
            strings[i] = StringVector::addString(chunk->columns[0], strings[i].c_str(), strings[i].getLength());
        }
    }
    chunk->count = STANDARD_VECTOR_SIZE;
    return chunk;
}

TEST_F(PredicateTablesTest, StoredStringsOutliveTheMemoryTheyWereMadeIn) {
    for (bool ownHeapToo : {false, true}) {
        for (bool handedOver : {false, true}) {
            SCOPED_TRACE(std::string(ownHeapToo ? "mostly own heap" : "arena only") +
                         (handedOver ? ", handed over" : ", copied from"));
            // Four names for the four combinations, so no case sees the rows of another.
            PredicateTables& p = tables(ownHeapToo ? (handedOver ? "a" : "b") : (handedOver ? "c" : "d"), 1);
            std::vector<char> arena(STANDARD_VECTOR_SIZE * 32);
            auto chunk = chunkOverArena(arena, ownHeapToo);
            // Both forms of append are covered: a vector of chunks that gives up ownership, and a
            // reference to a chunk the caller keeps.
            if (handedOver) {
                std::vector<std::unique_ptr<DataChunk>> chunks;
                chunks.push_back(std::move(chunk));
                p.appendInChunkCollection(std::move(chunks));
            } else {
                p.appendInChunkCollection(*chunk);
            }
            // The arena is overwritten but not freed, so a string still pointing into it shows up
            // as wrong text. Row 0, checked below, is the foreign one in the mixed case.
            std::fill(arena.begin(), arena.end(), 'z');
            ASSERT_EQ(p.getCount(), STANDARD_VECTOR_SIZE);
            EXPECT_EQ(p.getValue(0, 0), Value("a key longer than inline 00000"));
            EXPECT_EQ(p.getValue(0, 1023), Value("a key longer than inline 01023"));
        }
    }
}

TEST(StringOwnershipTest, AColumnOwnsOnlyStringsOfItsOwnHeap) {
    const LogicalType type(LogicalTypeId::STRING);
    Vector column(type, STANDARD_VECTOR_SIZE);
    auto* strings = FlatVector::getData<ZelkString>(column);
    const std::string longText(5000, 'q');
    strings[0] = ZelkString("short", 5);
    strings[1] = StringVector::addString(column, "a string in the column's heap");
    strings[2] = StringVector::addString(column, longText);
    // The second argument is the number of leading rows to check, so 3 leaves out row 3, which is
    // filled next.
    EXPECT_TRUE(StringVector::ownsStringBytes(column, 3)) << "inline strings and both heap chunks are owned";
    std::string foreign = "a string the column does not own";
    strings[3] = ZelkString(foreign.data(), uint32_t(foreign.size()), foreign.data());
    EXPECT_FALSE(StringVector::ownsStringBytes(column, 4));
    // Brings the foreign bytes into the column. It must run before foreign is overwritten on the
    // next line; afterwards row 3 reads its old text from the column's own memory.
    StringVector::adoptStringBytes(column, 4, STANDARD_VECTOR_SIZE);
    foreign.assign(foreign.size(), 'x');
    EXPECT_TRUE(StringVector::ownsStringBytes(column, 4));
    EXPECT_EQ(column.getValue(1), Value("a string in the column's heap"));
    EXPECT_EQ(column.getValue(2), Value(longText));
    EXPECT_EQ(column.getValue(3), Value("a string the column does not own"));

    Vector constant(Value("a constant longer than inline"));
    EXPECT_FALSE(StringVector::ownsStringBytes(constant, 1)) << "only FLAT columns are checked, others copied";
}

TEST_F(PredicateTablesTest, FullChunkAppendedAfterPartialKeepsThePartialLast) {
    PredicateTables& p = tables("p", 1);
    Rows small(500, Row{Value(int32_t(1))});
    Rows full(1024, Row{Value(int32_t(2))});
    auto first = makeChunk({INTEGER_TYPE}, small);
    auto second = makeChunk({INTEGER_TYPE}, full);
    p.appendInChunkCollection(*first);
    EXPECT_EQ(p.getTypes(), std::vector<LogicalType>{INTEGER_TYPE}) << "the first chunk types an untyped table";
    // The full chunk goes in front of the partial one, so that all chunks but the last stay full.
    // Row order is therefore not append order: the 1024 twos now precede the 500 ones.
    p.appendInChunkCollection(*second);
    ASSERT_EQ(p.chunkCollection.chunks.size(), 2u);
    EXPECT_EQ(p.chunkCollection.chunks[0]->count, 1024u);
    EXPECT_EQ(p.chunkCollection.chunks[1]->count, 500u);
    EXPECT_EQ(p.getCount(), 1524u);
    auto third = makeChunk({INTEGER_TYPE}, Rows(10, Row{Value(int32_t(3))}));
    p.appendInChunkCollection(*third);
    EXPECT_EQ(p.chunkCollection.chunks.back()->count, 510u) << "a small append tops up the partial chunk";
    // 1523 is 1024 + 499, the last of the ones; 1533 is 1024 + 509, the last of the ten threes
    // added behind them.
    EXPECT_EQ(p.getValue(0, 1523), Value(int32_t(1)));
    EXPECT_EQ(p.getValue(0, 1533), Value(int32_t(3)));
}

TEST_F(PredicateTablesTest, AppendOfOtherColumnTypesIsRefused) {
    PredicateTables& p = tables("p", 1);
    auto numbers = makeChunk({INTEGER_TYPE}, {{Value(int32_t(1))}});
    // A full chunk, so the type check has to hold for input that could be stored whole as well as
    // for rows copied one by one.
    auto strings = makeChunk({STRING_TYPE}, Rows(1024, Row{Value("x")}));
    p.appendInChunkCollection(*numbers);
    expectRaises<GenericException>([&] { p.appendInChunkCollection(*strings); },
                                          "Type mismatch: cannot combine rows containing both strings and numbers.");
    EXPECT_EQ(p.getCount(), 1u);
}

TEST_F(PredicateTablesTest, ConcurrentAppendsKeepEveryRow) {
    PredicateTables& p = tables("p", 1);
    constexpr int THREADS = 4;
    constexpr int CHUNKS = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&p, t] {
            for (int i = 0; i < CHUNKS; i++) {
                // Alternates full and small chunks, so the threads mix placing whole chunks with
                // topping up the partial one. Each thread adds 25 of each size, and the total is 4
                // * 25 * 1061 = 106100 rows.
                uint64_t rows = (i % 2 == 0) ? 1024 : 37;
                auto chunk = makeChunk({INTEGER_TYPE}, Rows(rows, Row{Value(int32_t(t))}));
                p.appendInChunkCollection(*chunk);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(p.getCount(), uint64_t(THREADS) * (CHUNKS / 2) * (1024 + 37));
    EXPECT_EQ(collectionRows(p).size(), p.getCount());
}

// All four readers may find the same 3000 facts pending. If two of them stored the facts, the
// count would be 6000 or the rows would be duplicated in part.
TEST_F(PredicateTablesTest, ConcurrentReadersMaterialiseFactsOnce) {
    PredicateTables& p = tables("p", 1);
    for (int i = 0; i < 3000; i++) {
        p.addFactRow({Value(int32_t(i))});
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&p] { p.initializeChunks(); });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(p.chunkCollection.count, 3000u);
    EXPECT_EQ(p.getCount(), 3000u);
}

TEST_F(PredicateTablesTest, NothingPendingNeedsNoLock) {
    PredicateTables& p = tables("p", 1);
    p.addFactRow({Value(int32_t(1))});
    p.initializeChunks();
    // Held by this thread while another one reads, so a reader that takes the lock cannot finish
    // in the time allowed.
    std::unique_lock<std::mutex> held(p.mutex);
    auto reader = std::async(std::launch::async, [&p] { p.initializeChunks(); });
    bool finished = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before waiting for the reader. Otherwise a reader blocked on the lock would hang
    // the test instead of failing the check below, which uses the result noted beforehand.
    held.unlock();
    reader.wait();
    EXPECT_TRUE(finished) << "a reader with nothing to materialise waited for the table lock";
}

TEST_F(PredicateTablesTest, UpdateTypesWidensStoredRowsWithoutAdvisingDirectives) {
    ScopedLog log("update_types");
    PredicateTables& p = tables("scores", 2);
    p.addFactRow({Value(int32_t(1)), Value(int32_t(2))});
    p.initializeChunks();
    // The return value tells whether a column type changed; equal types give false.
    EXPECT_FALSE(p.updateTypes({INTEGER_TYPE, INTEGER_TYPE}));
    EXPECT_EQ(countOccurrences(log.text(), "Casting predicate tables"), 0u);

    uint64_t changes = p.getChangeCounter();
    EXPECT_TRUE(p.updateTypes({INTEGER_TYPE, DOUBLE_TYPE}));
    EXPECT_GT(p.getChangeCounter(), changes);
    EXPECT_EQ(p.getTypes(), (std::vector<LogicalType>{INTEGER_TYPE, DOUBLE_TYPE}));
    // Only the second column is converted; the first keeps its INTEGER values.
    EXPECT_EQ(collectionRows(p), (Rows{{Value(int32_t(1)), Value(2.0)}}));
    // No directive sets a predicate's types: a widening gives no advice to set them.
    const std::string text = log.text();
    EXPECT_EQ(countOccurrences(text, "Casting predicate tables"), 0u) << text;
    EXPECT_EQ(countOccurrences(text, "directives"), 0u) << text;

    // A narrower type keeps the wider stored one.
    EXPECT_FALSE(p.updateTypes({INTEGER_TYPE, INTEGER_TYPE}));
    EXPECT_EQ(p.getTypes()[1], DOUBLE_TYPE);
}

TEST_F(PredicateTablesTest, ChangeCounterMovesWithEveryChangeOfRows) {
    PredicateTables& p = tables("p", 1);
    uint64_t seen = p.getChangeCounter();
    // Moves seen forward after each check, so every step has to raise the counter by itself and
    // cannot pass on an earlier increase.
    auto expectBump = [&](const char* what) {
        EXPECT_GT(p.getChangeCounter(), seen) << what;
        seen = p.getChangeCounter();
    };
    p.addFactRow({Value(int32_t(1))});
    expectBump("fact");
    auto chunk = makeChunk({INTEGER_TYPE}, {{Value(int32_t(2))}});
    p.appendInChunkCollection(*chunk);
    expectBump("append");
    p.castEntirePredicateTable({BIGINT_TYPE});
    expectBump("cast");
    // Lets any remaining work finish before idle is read, so the second call is a pure read and
    // must leave the counter alone. Otherwise reading would make cached join tables look stale.
    p.initializeChunks();
    p.getCount();
    uint64_t idle = p.getChangeCounter();
    p.initializeChunks();
    EXPECT_EQ(p.getChangeCounter(), idle) << "reading changes nothing";
}

} // namespace
} // namespace zelkor
