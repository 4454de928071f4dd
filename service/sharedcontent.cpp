#include "sharedcontent.h"

#include "pdfedit.h"
#include "pictureblackout.h"
#include "requestrefused.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace {

// Forms drawn inside forms deeper than this are not looked into: a hostile file may nest them
// without end.
constexpr int kMaxFormDepth = 12;
// How many operators are parsed between looks at the clock.
constexpr int kOperatorsPerCheck = 4096;

std::optional<QTransform> transformOf(std::vector<QPDFObjectHandle> numbers)
{
    if (numbers.size() != 6)
        return std::nullopt;
    double m[6];
    for (size_t i = 0; i < 6; ++i) {
        if (!numbers[i].isNumber())
            return std::nullopt;
        m[i] = numbers[i].getNumericValue();
    }
    return QTransform(m[0], m[1], m[2], m[3], m[4], m[5]);
}

QRectF rectangleOf(QPDFObjectHandle array)
{
    if (!array.isRectangle())
        return {};
    const QPDFObjectHandle::Rectangle r = array.getArrayAsRectangle();
    return QRectF(QPointF(std::min(r.llx, r.urx), std::min(r.lly, r.ury)),
                  QPointF(std::max(r.llx, r.urx), std::max(r.lly, r.ury)));
}

// Follows the graphics state of one content stream (or a page's streams together) and notes
// where it draws pictures and forms, looking into the forms, soft masks, tiling patterns and Type 3
// glyphs too.
class PlacementFinder : public QPDFObjectHandle::ParserCallbacks {
public:
    PlacementFinder(std::vector<Placement> &found, QPDFObjectHandle resources, QTransform start,
                    std::vector<QPDFObjGen> &open, std::set<QPDFObjGen> &followed, bool anywhere,
                    const Deadline &deadline)
        : found(found), resources(resources), open(open), followed(followed), anywhere(anywhere),
          deadline(deadline)
    {
        states.push_back(start);
    }

    void handleObject(QPDFObjectHandle object) override
    {
        if (!object.isOperator()) {
            operands.push_back(object);
            return;
        }
        if (++operators % kOperatorsPerCheck == 0)
            checkDeadline();
        const std::string op = object.getOperatorValue();
        const bool named = !operands.empty() && operands.back().isName();
        if (op == "q") {
            states.push_back(states.back());
        } else if (op == "Q") {
            if (states.size() > 1)
                states.pop_back();
        } else if (op == "cm") {
            if (const std::optional<QTransform> matrix = transformOf(operands))
                states.back() = *matrix * states.back();
        } else if (op == "Do" && operands.size() == 1 && named) {
            drawn(resource("/XObject", operands[0].getName()));
        } else if (op == "gs" && operands.size() == 1 && named) {
            // A soft mask's group lies where the page stands when the state is set.
            QPDFObjectHandle mask = resource("/ExtGState", operands[0].getName());
            mask = mask.isDictionary() ? mask.getKey("/SMask") : QPDFObjectHandle();
            if (mask.isDictionary())
                drawn(mask.getKey("/G"));
        } else if ((op == "scn" || op == "SCN") && named) {
            QPDFObjectHandle pattern = resource("/Pattern", operands.back().getName());
            if (pattern.isStream())
                followAnywhere(pattern, pattern.getDict().getKey("/Resources"));
        } else if (op == "Tf" && operands.size() == 2 && operands[0].isName()) {
            QPDFObjectHandle font = resource("/Font", operands[0].getName());
            if (font.isDictionary() && font.getKey("/Subtype").isNameAndEquals("/Type3") &&
                font.getKey("/CharProcs").isDictionary()) {
                QPDFObjectHandle procedures = font.getKey("/CharProcs");
                for (const std::string &glyph : procedures.getKeys())
                    followAnywhere(procedures.getKey(glyph), font.getKey("/Resources"));
            }
        }
        operands.clear();
    }

    void handleEOF() override {}

private:
    void checkDeadline() const
    {
        if (deadline.passed())
            throw RequestRefused(422, QStringLiteral("This document could not be redacted in "
                                                     "time. The document is unchanged."));
    }

    QPDFObjectHandle resource(const char *kind, const std::string &name)
    {
        QPDFObjectHandle named =
            resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle();
        return named.isDictionary() ? named.getKey(name) : QPDFObjectHandle();
    }

    // Content whose place on the page is not followed: what it draws may lie anywhere. Each is
    // looked into once per page.
    void followAnywhere(QPDFObjectHandle content, QPDFObjectHandle own)
    {
        if (!content.isStream() || !content.isIndirect() || open.size() >= size_t(kMaxFormDepth) ||
            !followed.insert(content.getObjGen()).second)
            return;
        open.push_back(content.getObjGen());
        // Content without resources of its own uses those of what draws it.
        PlacementFinder inner(found, own.isDictionary() ? own : resources, QTransform(), open,
                              followed, true, deadline);
        content.parseAsContents(&inner);
        open.pop_back();
    }

    void drawn(QPDFObjectHandle object)
    {
        if (!object.isStream() || !object.isIndirect())
            return;
        QPDFObjectHandle dictionary = object.getDict();
        const QTransform &now = states.back();
        if (dictionary.getKey("/Subtype").isNameAndEquals("/Image")) {
            found.push_back({object.getObjGen(), now, QRectF(0, 0, 1, 1), true, anywhere});
            return;
        }
        if (!dictionary.getKey("/Subtype").isNameAndEquals("/Form"))
            return;
        const QTransform inForm = transformOf(dictionary.getKey("/Matrix").isArray()
                                                  ? dictionary.getKey("/Matrix").getArrayAsVector()
                                                  : std::vector<QPDFObjectHandle>())
                                      .value_or(QTransform()) *
                                  now;
        found.push_back(
            {object.getObjGen(), inForm, rectangleOf(dictionary.getKey("/BBox")), false, anywhere});
        const QPDFObjGen id = object.getObjGen();
        if (open.size() >= size_t(kMaxFormDepth) ||
            std::find(open.begin(), open.end(), id) != open.end())
            return;
        // A form without resources of its own uses those of what draws it.
        QPDFObjectHandle own = dictionary.getKey("/Resources");
        open.push_back(id);
        PlacementFinder inner(found, own.isDictionary() ? own : resources, inForm, open, followed,
                              anywhere, deadline);
        object.parseAsContents(&inner);
        open.pop_back();
    }

    std::vector<Placement> &found;
    QPDFObjectHandle resources;
    // The forms, patterns and glyphs being looked into, outermost first.
    std::vector<QPDFObjGen> &open;
    std::set<QPDFObjGen> &followed;
    const bool anywhere;
    const Deadline &deadline;
    std::vector<QTransform> states;
    std::vector<QPDFObjectHandle> operands;
    int operators = 0;
};

// The content streams, pictures and forms the page may draw, found without parsing its content:
// its streams and what its resources name, forms' resources included.
std::set<QPDFObjGen> objectsNamedBy(QPDFPageObjectHelper &page)
{
    std::set<QPDFObjGen> named;
    for (QPDFObjectHandle stream : page.getPageContents()) {
        if (stream.isIndirect())
            named.insert(stream.getObjGen());
    }
    std::vector<QPDFObjectHandle> pending{page.getAttribute("/Resources", false)};
    std::set<QPDFObjGen> seen;
    while (!pending.empty()) {
        QPDFObjectHandle resources = pending.back();
        pending.pop_back();
        if (!resources.isDictionary() ||
            (resources.isIndirect() && !seen.insert(resources.getObjGen()).second))
            continue;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (!xobjects.isDictionary())
            continue;
        for (const std::string &key : xobjects.getKeys()) {
            QPDFObjectHandle object = xobjects.getKey(key);
            if (!object.isStream() || !object.isIndirect() ||
                !named.insert(object.getObjGen()).second)
                continue;
            pending.push_back(object.getDict().getKey("/Resources"));
        }
    }
    return named;
}

bool coveredBy(const QList<QRectF> &boxes, const QRectF &box)
{
    return std::any_of(boxes.begin(), boxes.end(), [&](const QRectF &existing) {
        return existing.adjusted(-0.01, -0.01, 0.01, 0.01).contains(box);
    });
}

} // namespace

std::vector<Placement> placementsOn(QPDFPageObjectHelper &page, const Deadline &deadline)
{
    std::vector<Placement> found;
    for (QPDFObjectHandle stream : page.getPageContents()) {
        if (stream.isIndirect())
            found.push_back({stream.getObjGen(), QTransform(), std::nullopt, false});
    }
    std::vector<QPDFObjGen> open;
    std::set<QPDFObjGen> followed;
    PlacementFinder finder(found, page.getAttribute("/Resources", false), QTransform(), open,
                           followed, false, deadline);
    page.parseContents(&finder);
    return found;
}

SharedContentChanges spreadOverSharedContent(std::vector<QPDFPageObjectHelper> &pages,
                                             const QMap<int, QList<QRectF>> &boxes,
                                             const std::set<QPDFObjGen> &redrawnWhereDrawn,
                                             const Deadline &deadline)
{
    std::map<QPDFObjGen, std::vector<int>> pagesDrawing;
    for (size_t i = 0; i < pages.size(); ++i) {
        for (const QPDFObjGen &object : objectsNamedBy(pages[i]))
            pagesDrawing[object].push_back(int(i));
    }
    std::map<int, std::vector<Placement>> placements;
    const auto placementsOf = [&](int page) -> const std::vector<Placement> & {
        auto known = placements.find(page);
        if (known == placements.end())
            known = placements.emplace(page, placementsOn(pages[size_t(page)], deadline)).first;
        return known->second;
    };
    QPDF &pdf = pages.front().getObjectHandle().getQPDF();

    QMap<int, QList<QRectF>> spread = boxes;
    std::set<int> redrawn(boxes.keyBegin(), boxes.keyEnd());
    std::set<QPDFObjGen> picturesUnderBoxes;
    std::map<QPDFObjGen, QList<QRectF>> blackOutParts;
    std::set<QPDFObjGen> editedContent;
    // Where the pages that draw content kept in place draw it under a box.
    std::map<QPDFObjGen, QMap<int, QList<QRectF>>> contentBoxes;
    // The pages found drawing each picture or content under a box (others may only name it).
    std::map<QPDFObjGen, std::set<int>> drawnBy;
    int count = 0;
    std::vector<std::pair<int, QRectF>> pending;
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
        for (const QRectF &box : *it)
            pending.emplace_back(it.key(), box);
    }
    while (!pending.empty()) {
        const auto [page, box] = pending.back();
        pending.pop_back();
        for (const Placement &placement : placementsOf(page)) {
            // A picture that may show anywhere on the page may show under the box: it must go.
            // Other pages that draw it keep it, and the final check refuses the redaction then.
            if (placement.anywhere) {
                if (placement.picture)
                    picturesUnderBoxes.insert(placement.object);
                continue;
            }
            // Where the box lies in the object's own space.
            QRectF region = placement.toPage.inverted().mapRect(box);
            if (placement.extent)
                region = region.intersected(*placement.extent);
            if (region.isEmpty())
                continue;
            // Kept in place, edited: the pages that draw it are not redrawn for it.
            const bool inPlace = placement.picture
                                     ? canBlackOut(pdf.getObjectByObjGen(placement.object))
                                     : redrawnWhereDrawn.count(placement.object) == 0;
            if (placement.picture && inPlace)
                blackOutParts[placement.object].append(region);
            else if (placement.picture)
                picturesUnderBoxes.insert(placement.object);
            else if (inPlace)
                editedContent.insert(placement.object);
            const auto users = pagesDrawing.find(placement.object);
            if (users == pagesDrawing.end())
                continue;
            for (int user : users->second) {
                for (const Placement &other : placementsOf(user)) {
                    if (other.object != placement.object)
                        continue;
                    const QRectF mapped = other.toPage.mapRect(region);
                    drawnBy[placement.object].insert(user);
                    // A page that draws the object is redrawn, even where the box falls outside
                    // what it shows, unless the object is edited in place. Should it be redrawn
                    // for something else, the black goes onto that object there too.
                    QList<QRectF> &onUser = spread[user];
                    if (!inPlace)
                        redrawn.insert(user);
                    if (inPlace && !placement.picture && !mapped.isEmpty()) {
                        QList<QRectF> &onUserFor = contentBoxes[placement.object][user];
                        if (!coveredBy(onUserFor, mapped))
                            onUserFor.append(mapped);
                    }
                    if (mapped.isEmpty() || coveredBy(onUser, mapped))
                        continue;
                    if (++count > kMaxSpreadBoxes)
                        throw RequestRefused(422, QStringLiteral("What lies under these boxes is "
                                                                 "drawn in too many places to "
                                                                 "redact. The document is "
                                                                 "unchanged."));
                    onUser.append(mapped);
                    // What the page does not show is not drawn again from it: only the object
                    // that repeats the box's content matters there, and that is followed already.
                    const QPDFObjectHandle::Rectangle shown =
                        pageBoxes(pages[size_t(user)]).visible;
                    if (!inPlace && mapped.intersects(QRectF(QPointF(shown.llx, shown.lly),
                                                             QPointF(shown.urx, shown.ury))))
                        pending.emplace_back(user, mapped);
                }
            }
        }
    }

    SharedContentChanges changes;
    for (int page : redrawn)
        changes.boxes[page] = spread.value(page);
    changes.picturesGone = picturesUnderBoxes;
    const auto notRedrawn = [&](const QPDFObjGen &object) {
        std::set<int> kept;
        for (int user : drawnBy[object]) {
            if (redrawn.count(user) == 0)
                kept.insert(user);
        }
        return kept;
    };
    for (auto &[picture, parts] : blackOutParts) {
        const std::set<int> kept = notRedrawn(picture);
        if (kept.empty()) {
            changes.picturesGone.insert(picture);
            continue;
        }
        changes.picturesToBlackOut[picture] = parts;
        changes.pagesShowingBlackedOut.insert(kept.begin(), kept.end());
    }
    for (const QPDFObjGen &content : editedContent) {
        QMap<int, QList<QRectF>> onKeptPages;
        for (int user : notRedrawn(content))
            onKeptPages[user] = contentBoxes[content].value(user);
        if (!onKeptPages.isEmpty())
            changes.contentToEdit[content] = onKeptPages;
    }
    return changes;
}
