/*
 * Searches the parts of a PDF outside page content for given words and takes out or replaces what
 * holds them. The last function runs the steps one after another on the same open document; each
 * reports what it changed, and results above zero become the entries of the reply. The steps share
 * one WordSearch, which looks into strings, decoded streams and nested arrays and dictionaries.
 * Edits go through object handles that refer to the document's own objects, so a key removed from
 * a handle is gone from the document without being written back.
 */
#include "redactioncopies.h"

#include "wordtally.h"

#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFNumberTreeObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <set>

namespace {

// Nested arrays and dictionaries deeper than this are not looked into within one object.
constexpr int kMaxNesting = 32;

QString counted(const char *what, int count)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what)).arg(count);
}

// Strings in a dictionary that name, describe or hold the text of something: those that hold a
// word go with their key.
int removeKeysHolding(QPDFObjectHandle dictionary, const WordSearch &search)
{
    int removed = 0;
    // getKeys returns its own set of names, so removing a key inside the loop does not disturb the
    // iteration.
    for (const std::string &key : dictionary.getKeys()) {
        QPDFObjectHandle value = dictionary.getKey(key);
        // These keys link an annotation to its parent, page, popup or the annotation it replies
        // to. inObject opens the object it is handed even when that is a reference, so without
        // this test a word on the linked object would cost the annotation its link.
        if (key == "/Parent" || key == "/P" || key == "/Popup" || key == "/IRT")
            continue;
        // inObject passes over streams, so a stream value has to be searched through its decoded
        // data.
        const bool holds = value.isStream() ? search.inStream(value) : search.inObject(value);
        if (holds) {
            dictionary.removeKey(key);
            ++removed;
        }
    }
    return removed;
}

// Removes the stream as well as reporting it: after a true result the holder has no /Metadata any
// more.
bool metadataHolds(QPDFObjectHandle holder, const WordSearch &search)
{
    QPDFObjectHandle metadata = holder.getKey("/Metadata");
    if (!metadata.isStream() || !search.inStream(metadata))
        return false;
    holder.removeKey("/Metadata");
    return true;
}

bool removeMetadata(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages, const WordSearch &search)
{
    bool removed = false;
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    if (info.isDictionary())
        removed = removeKeysHolding(info, search) > 0;
    // The call stands left of || so that it runs even when something was removed before. With the
    // operands swapped, a hit in /Info would skip the search of the catalog and the pages.
    removed = metadataHolds(pdf.getRoot(), search) || removed;
    for (QPDFPageObjectHelper &page : pages)
        removed = metadataHolds(page.getObjectHandle(), search) || removed;
    return removed;
}

int removePageLabels(QPDF &pdf, const WordSearch &search)
{
    QPDFObjectHandle labels = pdf.getRoot().getKey("/PageLabels");
    if (!labels.isDictionary())
        return 0;
    int removed = 0;
    QPDFNumberTreeObjectHelper tree(labels, pdf);
    for (auto [index, label] : tree) {
        // /P is the prefix of a range of labels. Only the prefix goes; the numbering style and
        // start value stay, so decimal labels "Case-1" and "Case-2" become "1" and "2".
        if (label.isDictionary() && search.inObject(label.getKey("/P"))) {
            label.removeKey("/P");
            ++removed;
        }
    }
    return removed;
}

// An embedded file entry (/Filespec) or a script holding a word, named or in its data.
bool entryHolds(const std::string &name, QPDFObjectHandle entry, const WordSearch &search,
                const std::vector<std::string> &streamKeys)
{
    // The name is turned into a PDF string so that it passes through the same search as the
    // strings of the entry.
    if (search.inString(QPDFObjectHandle::newUnicodeString(name)) || search.inObject(entry))
        return true;
    if (!entry.isDictionary())
        return false;
    // A key may hold a stream itself, as /JS does for a long script, or a dictionary of streams,
    // as /EF does for the forms of one file. Both are searched, the dictionary one level down.
    for (const std::string &key : streamKeys) {
        QPDFObjectHandle value = entry.getKey(key);
        if (value.isStream() && search.inStream(value))
            return true;
        if (value.isDictionary()) {
            for (const std::string &inner : value.getKeys()) {
                if (value.getKey(inner).isStream() && search.inStream(value.getKey(inner)))
                    return true;
            }
        }
    }
    return false;
}

int removeNamedEntries(QPDF &pdf, const char *treeName, const WordSearch &search,
                       const std::vector<std::string> &streamKeys)
{
    QPDFObjectHandle names = pdf.getRoot().getKey("/Names");
    // A default handle is not a dictionary, so a document without /Names ends at the next test
    // with a count of 0.
    QPDFObjectHandle tree = names.isDictionary() ? names.getKey(treeName) : QPDFObjectHandle();
    if (!tree.isDictionary())
        return 0;
    QPDFNameTreeObjectHelper entries(tree, pdf);
    // Names are collected first and removed afterwards, because removing an entry during the loop
    // would change the tree under its iterator.
    std::vector<std::string> holding;
    for (const auto &[name, entry] : entries) {
        if (entryHolds(name, entry, search, streamKeys))
            holding.push_back(name);
    }
    for (const std::string &name : holding)
        entries.remove(name);
    return int(holding.size());
}

// Scripts run on opening the document or on its events.
int removeDocumentActions(QPDF &pdf, const WordSearch &search)
{
    int removed = 0;
    QPDFObjectHandle root = pdf.getRoot();
    QPDFObjectHandle open = root.getKey("/OpenAction");
    // /OpenAction may also be an array naming a destination to show; that is no script and stays.
    if (open.isDictionary() && entryHolds({}, open, search, {"/JS"})) {
        root.removeKey("/OpenAction");
        ++removed;
    }
    QPDFObjectHandle events = root.getKey("/AA");
    if (events.isDictionary()) {
        for (const std::string &key : events.getKeys()) {
            // Each event is judged by itself, so one script holding a word does not take the
            // others with it.
            if (entryHolds({}, events.getKey(key), search, {"/JS"})) {
                events.removeKey(key);
                ++removed;
            }
        }
    }
    return removed;
}

int renameLayers(QPDF &pdf, const WordSearch &search)
{
    QPDFObjectHandle properties = pdf.getRoot().getKey("/OCProperties");
    if (!properties.isDictionary())
        return 0;
    int renamed = 0;
    QPDFObjectHandle layers = properties.getKey("/OCGs");
    if (layers.isArray()) {
        for (QPDFObjectHandle layer : layers.getArrayAsVector()) {
            // A layer must have a name, so it gets a neutral one instead of losing the key. The
            // number counts changes, not positions: if only the third of five layers holds a word,
            // it becomes "Layer 1".
            if (layer.isDictionary() && search.inObject(layer.getKey("/Name"))) {
                layer.replaceKey("/Name", QPDFObjectHandle::newUnicodeString(
                                              "Layer " + std::to_string(++renamed)));
            }
        }
    }
    // Configurations name themselves and label groups of layers in their order.
    std::vector<QPDFObjectHandle> configurations{properties.getKey("/D")};
    QPDFObjectHandle others = properties.getKey("/Configs");
    if (others.isArray()) {
        for (QPDFObjectHandle configuration : others.getArrayAsVector())
            configurations.push_back(configuration);
    }
    for (QPDFObjectHandle configuration : configurations) {
        if (!configuration.isDictionary())
            continue;
        // Unlike a layer's name, these two are optional in a configuration and can simply go.
        for (const char *key : {"/Name", "/Creator"}) {
            if (search.inObject(configuration.getKey(key))) {
                configuration.removeKey(key);
                ++renamed;
            }
        }
        // /Order nests arrays to group layers. They are walked with a stack instead of recursion,
        // and the depth limit ends the walk even if an array contains itself: depth 32 is still
        // opened, 33 is not.
        std::vector<std::pair<QPDFObjectHandle, int>> pending{{configuration.getKey("/Order"), 0}};
        while (!pending.empty()) {
            auto [order, depth] = pending.back();
            pending.pop_back();
            if (!order.isArray() || depth > kMaxNesting)
                continue;
            for (int i = 0; i < order.getArrayNItems(); ++i) {
                QPDFObjectHandle item = order.getArrayItem(i);
                if (item.isString() && search.inString(item)) {
                    // The string is the label of a group. Replacing it keeps the array's length,
                    // so the index of the loop and the positions of the other items stay right.
                    order.setArrayItem(i, QPDFObjectHandle::newUnicodeString("Layers"));
                    ++renamed;
                } else if (item.isArray()) {
                    pending.emplace_back(item, depth + 1);
                }
            }
        }
    }
    return renamed;
}

// Annotations: the strings holding a word go with their key, and so do appearances that draw
// it; an attached file holding it takes its annotation with it.
int cleanAnnotations(std::vector<QPDFPageObjectHelper> &pages, const WordSearch &search,
                     std::vector<QPDFObjectHandle> &removedAnnotations, std::set<int> &changedPages)
{
    int changed = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const int before = changed;
        QPDFObjectHandle annotations = pages[i].getObjectHandle().getKey("/Annots");
        if (!annotations.isArray())
            continue;
        for (QPDFObjectHandle annotation : annotations.getArrayAsVector()) {
            if (!annotation.isDictionary())
                continue;
            QPDFObjectHandle file = annotation.getKey("/FS");
            // A file annotation holding a word is listed and counted as a whole, so its other
            // strings are not cleaned one by one.
            if (file.isDictionary() && entryHolds({}, file, search, {"/EF"})) {
                removedAnnotations.push_back(annotation);
                ++changed;
                continue;
            }
            bool holds = removeKeysHolding(annotation, search) > 0;
            QPDFObjectHandle appearances = annotation.getKey("/AP");
            // The step above does not see words drawn by an appearance, since inObject does not
            // read streams. Each of /N, /R and /D may be one stream or a dictionary with a stream
            // for each state; a hit in one of them drops the whole /AP.
            if (appearances.isDictionary() &&
                entryHolds({}, appearances, search, {"/N", "/R", "/D"})) {
                annotation.removeKey("/AP");
                holds = true;
            }
            // The bool adds 0 or 1: an annotation that lost three strings and its appearance still
            // counts once.
            changed += holds;
        }
        // The index is that of the page in document order, from 0, and is added when at least one
        // annotation of this page was counted.
        if (changed > before)
            changedPages.insert(int(i));
    }
    return changed;
}

int cleanFields(QPDF &pdf, const WordSearch &search)
{
    QPDFAcroFormDocumentHelper forms(pdf);
    if (!forms.hasAcroForm())
        return 0;
    int changed = 0;
    for (QPDFFormFieldObjectHelper field : forms.getFormFields()) {
        // A terminal field's parents hold its value when it inherits it.
        QPDFObjectHandle holder = field.getObjectHandle();
        // The walk ends at the topmost field, which has no /Parent, or at the depth limit should
        // the parents form a loop. A parent shared by several fields is counted once for each key,
        // since the key is gone when the next field reaches it.
        for (int depth = 0; depth < kMaxNesting && holder.isDictionary(); ++depth) {
            for (const char *key : {"/V", "/DV", "/TU", "/TM"}) {
                if (search.inObject(holder.getKey(key))) {
                    holder.removeKey(key);
                    ++changed;
                }
            }
            holder = holder.getKey("/Parent");
        }
    }
    return changed;
}

} // namespace

// Inside the initialiser `words` is the parameter; the member keeps the list as WordTally gives it
// back. The deadline is held by reference, so it must outlive the search.
WordSearch::WordSearch(const QStringList &words, const Deadline &deadline)
    : words(WordTally(words).words()), deadline(deadline)
{}

bool WordSearch::inString(QPDFObjectHandle string) const
{
    if (words.isEmpty() || !string.isString())
        return false;
    WordTally tally(words);
    // Both readings are counted: the value decoded as a PDF text string, and its raw bytes, for
    // strings whose bytes are not in a text string's encoding. One hit in either is enough.
    tally.countText(string.getUTF8Value());
    tally.countText(string.getStringValue());
    return std::any_of(tally.counts().begin(), tally.counts().end(),
                       [](qint64 count) { return count > 0; });
}

bool WordSearch::inStream(QPDFObjectHandle stream) const
{
    if (words.isEmpty() || !stream.isStream())
        return false;
    WordTally tally(words);
    tally.countStream(stream, deadline);
    return std::any_of(tally.counts().begin(), tally.counts().end(),
                       [](qint64 count) { return count > 0; });
}

bool WordSearch::inObject(QPDFObjectHandle object) const
{
    std::vector<std::pair<QPDFObjectHandle, int>> pending{{object, 0}};
    while (!pending.empty()) {
        auto [item, depth] = pending.back();
        pending.pop_back();
        // Strings are tested before the check for references, so a string stored as an object of
        // its own is still read. Arrays and dictionaries behind a reference are passed over, which
        // keeps the walk from spreading through links into the rest of the document. The starting
        // object has depth 0 and is opened even when it is indirect.
        if (item.isString()) {
            if (inString(item))
                return true;
        } else if (depth > kMaxNesting || (depth > 0 && item.isIndirect())) {
            continue;
        } else if (item.isArray()) {
            for (QPDFObjectHandle inner : item.getArrayAsVector())
                pending.emplace_back(inner, depth + 1);
        } else if (item.isDictionary()) {
            for (const std::string &key : item.getKeys())
                pending.emplace_back(item.getKey(key), depth + 1);
        }
    }
    return false;
}

QStringList removeCopiesOfWords(QPDF &pdf, const WordSearch &search,
                                std::vector<QPDFObjectHandle> &removedAnnotations,
                                std::set<int> &changedPages)
{
    QStringList removed;
    if (search.empty())
        return removed;
    // The list is made once and shared by the metadata and annotation steps, so the indexes put in
    // changedPages refer to this order.
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (removeMetadata(pdf, pages, search))
        removed.append(QStringLiteral("metadata"));
    // The steps run while this array is being filled, in the order written. Named scripts and
    // event scripts share one count: one of each gives "scripts: 2".
    const std::pair<const char *, int> counts[] = {
        {"page labels", removePageLabels(pdf, search)},
        {"embedded files", removeNamedEntries(pdf, "/EmbeddedFiles", search, {"/EF"})},
        {"scripts", removeNamedEntries(pdf, "/JavaScript", search, {"/JS"}) +
                        removeDocumentActions(pdf, search)},
        {"layer names", renameLayers(pdf, search)},
        {"annotations", cleanAnnotations(pages, search, removedAnnotations, changedPages)},
        {"form fields", cleanFields(pdf, search)},
    };
    for (const auto &[what, count] : counts) {
        if (count > 0)
            removed.append(counted(what, count));
    }
    return removed;
}
