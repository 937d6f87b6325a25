// The mapper's screen: its buttons, the editor's state and its operations.
#pragma once
#include "frontend/sdl_mapper_internal.h"

// ---- the editor's buttons -------------------------------------------------------------------

class CButton {
public:
    CButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h);   // appended to MAPPER_Buttons
    virtual ~CButton() = default;
    virtual void Paint();
    // The right and bottom edges are exclusive: with x = 10 and dx = 20, mx from 10 to 29 hits and
    // 30 misses, so side-by-side buttons never both claim a click. Coordinates are unsigned, so a
    // negative one must not be passed in.
    bool HitTest(uint64_t mx, uint64_t my) const {
        return enabled && x <= mx && mx < x + dx && y <= my && my < y + dy;
    }
    virtual void OnClick() {}
    uint64_t x, y, dx, dy;
    uint8_t colour = 1;
    bool enabled = true;
};

class CTextButton : public CButton {
public:
    // Keeps only the pointer to t, so the string must outlive the button.
    CTextButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t) : CButton(px, py, w, h), text(t) {}
    void Paint() override;
    const char* text;
};

class CEventButton : public CTextButton {
public:
    CEventButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, CEvent* e)
        : CTextButton(px, py, w, h, t), event(e) {}
    void OnClick() override;
    // Not owned: destroying the button leaves the event alone.
    CEvent* event;
};

class CCaptionButton : public CButton {
public:
    // Ends the caption at once, so it reads as an empty string before the first Change.
    CCaptionButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h) : CButton(px, py, w, h) { caption[0] = 0; }
    void Paint() override;
    // The attribute counts the implicit this as argument 1, hence format is 2 and the variable
    // arguments start at 3.
    void Change(const char* format, ...) __attribute__((format(printf, 2, 3)));
    char caption[MAPPER_TEXT_SIZE];
};

class CCheckButton : public CTextButton {
public:
    CCheckButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, unsigned kind)
        : CTextButton(px, py, w, h, t), type(kind) {}
    void Paint() override;
    void OnClick() override;
    unsigned type;   // 0 mod1, 1 mod2, 2 mod3, 3 hold
};

// Does not override Paint, so it is drawn by CTextButton's.
class CBindButton : public CTextButton {
public:
    CBindButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, unsigned kind)
        : CTextButton(px, py, w, h, t), type(kind) {}
    void OnClick() override;
    unsigned type;   // 0 Next, 1 Add, 2 Del, 3 Save, 4 Exit
};

// Holds plain pointers, so removing an entry does not destroy its button.
extern std::vector<CButton*> MAPPER_Buttons;

// The editor's state.
struct MapperEditorState {
    SDL_Surface* surface = nullptr;
    bool exit = false;
    bool redraw = false;
    bool addbind = false;
    CEvent* aevent = nullptr;
    CBind* abind = nullptr;
    CBindList::iterator abindit;
    // An iterator has no null value, so this flag tells whether abindit may be used; erasing the
    // element it points to makes it invalid.
    bool has_abindit = false;
    CEventButton* last_clicked = nullptr;
    CCaptionButton* action_caption = nullptr;
    CCaptionButton* event_caption = nullptr;
    CCaptionButton* bind_caption = nullptr;
    CCheckButton* check[4] = {};
    CBindButton* bind_buttons[5] = {};
};
extern MapperEditorState MAPPER_Editor;
void MAPPER_SetActiveEvent(CEvent* event);
void MAPPER_SetActiveBind(CBind* bind);
void MAPPER_SetActionText(const char* text, uint8_t colour);
// One pass of the editor over the pending host events.
void MAPPER_EditorHandleEvents();
void MAPPER_EditorPaint();
void MAPPER_EditorHotkey(bool pressed);
