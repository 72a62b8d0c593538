// The roots of the visual classes: TObject, TComponent (owner and name; an
// owner destroys what it owns) and the event types the controls fire.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// Handlers are bound closures, as `__closure` pointers are in the library's
// own language: `Button1->OnClick = Bind(this, &TForm1::Button1Click);`
using TNotifyEvent = std::function<void(TObject* Sender)>;

template <class C>
[[nodiscard]] TNotifyEvent Bind(C* self, void (C::*handler)(TObject*)) {
  return [self, handler](TObject* sender) { (self->*handler)(sender); };
}

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;

  [[nodiscard]] TComponent* Owner() const { return owner_; }
  std::string Name;

 protected:
  // Controls call this before their own window goes, so that child controls
  // release their windows while the parent window still exists.
  void DestroyComponents();

 private:
  void Remove(TComponent* child);
  TComponent* owner_;
  // Owned components, destroyed last-created first.
  std::vector<TComponent*> owned_;
};
