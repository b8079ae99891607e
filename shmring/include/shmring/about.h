// The library module of shmring: the About form (data only; no window
// system is involved and nothing in the library shows it), the exported
// form pointer, the units' initialization and finalization entries, and
// the library entry point.
#pragma once

// Minimal stand-ins for the form classes the About form is described with.
struct TFontDesc {
    const char* Name;
    int Height;
    const char* Color;
    const char* Charset;
    const char* Style;  // "" : no style
};

struct TLabelDesc {
    const char* Name;
    int Left, Top, Width, Height;
    const char* Caption;
};

class TForm {
  public:
    virtual ~TForm() = default;
};

// The About form, as stored in the form resource "TFORM2".
class TForm2 : public TForm {
  public:
    const char* ResourceName = "TFORM2";
    const char* Caption = "About";
    int Left = 0, Top = 0;
    int ClientWidth = 407, ClientHeight = 96;
    const char* Color = "clBtnFace";
    TFontDesc Font{"Tahoma", -13, "clWindowText", "DEFAULT_CHARSET", ""};
    int PixelsPerInch = 120, TextHeight = 16;
    TLabelDesc Label1{"Label1", 40, 62, 126, 16, "shmring: records between processes"};
    TLabelDesc Label2{"Label2", 40, 24, 305, 16, "Label2"};
};

// The About form's instance; null while the library is loaded (no
// operation creates, shows or destroys it).
extern TForm2* Form2;

extern "C" {
// Unit entries: each only counts its calls (down on initialization, up on
// finalization). The counters are read through the *_Counter functions.
void Mmf4_Initialization(void);
void Mmf4_Finalization(void);
int Mmf4_Counter(void);
void Fabout_Initialization(void);
void Fabout_Finalization(void);
int Fabout_Counter(void);

// Library entry point: does nothing and reports success (1) for every
// reason it is called with.
int shmring_DllEntryPoint(void* instance, unsigned long reason, void* reserved);
}
