// The sample items themselves: public articles about moments that changed how people live,
// one recipe worth trying and the welcome note's built-in text.
#include "data/preview_items.hpp"

namespace zoral::data {

// Constant tables of sample content, filled by position and held as string views over literals, so
// nothing is copied or freed and the views stay valid for the whole run. Each read gives url,
// title, summary, domain, date and image in that order. The domain is typed by hand, not derived
// from the url, so change both together. Entries run from the oldest date to the newest,
// 1807-03-25 to 2025-01-10. An entry without a picture passes std::nullopt, as World Wide Web
// does. The count 8 is repeated in the header: a ninth entry fails to compile, while a missing one
// leaves a blank read at the end.
const std::array<PreviewRead, 8> PREVIEW_READS = {{
    {"https://en.wikipedia.org/wiki/Slave_Trade_Act_1807", "Slave Trade Act 1807",
     "How a decades-long public campaign led Britain to outlaw its trade in enslaved people.", "en.wikipedia.org",
     "1807-03-25", "https://commons.wikimedia.org/wiki/Special:FilePath/Am_I_Not_a_Man_and_a_Brother.jpg"},
    {"https://en.wikipedia.org/wiki/On_the_Origin_of_Species", "On the Origin of Species",
     "Darwin's book on natural selection sold out on its first day and changed how we see all living things.",
     "en.wikipedia.org", "1859-11-24",
     "https://commons.wikimedia.org/wiki/Special:FilePath/Origin_of_Species_title_page.jpg"},
    {"https://en.wikipedia.org/wiki/Invention_of_the_telephone", "Invention of the telephone",
     "The race, the patents and the first words spoken down a wire: \"come here, I want to see you.\"",
     "en.wikipedia.org", "1876-03-10",
     "https://commons.wikimedia.org/wiki/Special:FilePath/Alexander_Graham_Telephone_in_Newyork.jpg"},
    {"https://en.wikipedia.org/wiki/Wright_Flyer", "Wright Flyer",
     "Twelve seconds over the sands of Kitty Hawk: the first sustained, controlled powered flight.", "en.wikipedia.org",
     "1903-12-17", "https://commons.wikimedia.org/wiki/Special:FilePath/First_flight2.jpg"},
    {"https://en.wikipedia.org/wiki/History_of_penicillin", "History of penicillin",
     "A mould on a forgotten culture plate, and the long road from a lucky observation to a medicine.",
     "en.wikipedia.org", "1928-09-28", "https://commons.wikimedia.org/wiki/Special:FilePath/Penicillin_core.svg"},
    {"https://en.wikipedia.org/wiki/Apollo_11", "Apollo 11",
     "The mission that put two people on the Moon and brought all three crew members safely home.", "en.wikipedia.org",
     "1969-07-20", "https://commons.wikimedia.org/wiki/Special:FilePath/Aldrin_Apollo_11_original.jpg"},
    {"https://en.wikipedia.org/wiki/World_Wide_Web", "World Wide Web",
     "A proposal for sharing documents between physicists became the web almost everyone uses today.",
     "en.wikipedia.org", "1991-08-06", std::nullopt},
    {"https://en.wikipedia.org/wiki/Diary", "Diary",
     "Why people have kept daily records for centuries, from ship's logs to private journals.", "en.wikipedia.org",
     "2025-01-10", "https://commons.wikimedia.org/wiki/Special:FilePath/Diary_of_Anne_Frank.jpg"},
}};

// All eight members are string views, so two swapped values still compile. Here "Recipes" is the
// category and "to_try" the status. The image is not optional as it is for a read.
const std::array<PreviewFind, 1> PREVIEW_FINDS = {{
    {"https://en.wikibooks.org/wiki/Cookbook:Pancake", "Simple pancakes",
     "A forgiving batter of flour, eggs and milk; good for a slow weekend breakfast.", "Recipes", "to_try",
     "en.wikibooks.org", "2017-02-28", "https://commons.wikimedia.org/wiki/Special:FilePath/Pancakes.jpg"},
}};

// The date is the second member here, before the type. The entry has no body text.
const std::array<PreviewNote, 1> PREVIEW_NOTES = {{{"Meet Zoral", "2025-01-20", "personal"}}};

// The adjacent literals join into one string, so each line needs its own \n; the doubled ones
// leave the blank lines that separate Markdown blocks.
const std::string_view kWelcomeNoteFallback =
    "## Welcome to Zoral\n\n"
    "Zoral gathers what you write, read, find and live through on one quiet timeline on your computer.\n\n"
    "- Capture a thought, an article or a link in seconds.\n"
    "- Scroll back through your days, as far as they go.\n"
    "- Clear these examples whenever you are ready to begin.\n";

}  // namespace zoral::data
