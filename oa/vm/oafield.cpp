// Metalists, events, field reads and writes through "__index" and
// "__newindex" chains, and environments.
#include <cmath>

#include "oa/vm/oastate.h"

namespace oa {

namespace {

std::string_view typeName(const LValue& v) { return String(v.Type()); }

}  // namespace

// Lists and user data carry their own metalist; any other value gets the one filed under its type
// in G->builtinMts, so the numbers 1 and 2 share one. With raw false, a "__metalist" field in the
// result is returned in its place.
LValue LState::metalist(const LValue& v, bool raw) const {
  LValue mt;
  if (const LOAList* t = v.As<LOAList>()) {
    mt = t->Metalist();
  } else if (const LUserData* ud = v.As<LUserData>()) {
    mt = ud->Metalist;
  } else {
    mt = G->builtinMts[static_cast<std::size_t>(v.Type())];
  }
  if (raw) return mt;
  const LOAList* list = mt.As<LOAList>();
  if (list == nullptr) return mt;
  const LValue prot = list->RawGetH(LValue(eventName(MetaEvent::kMetalist)));
  return prot.IsNil() ? mt : prot;
}

LValue LState::metaOp1(const LValue& v, MetaEvent event) const {
  // Asks for the raw metalist, since a "__metalist" value would otherwise hide the events.
  const LOAList* mt = metalist(v, true).As<LOAList>();
  return mt != nullptr ? mt->RawGetH(LValue(eventName(event))) : LNil;
}

LValue LState::metaOp2(const LValue& a, const LValue& b, MetaEvent event) const {
  // The handler of a wins; b is asked only when a has none.
  const LValue h = metaOp1(a, event);
  return h.IsNil() ? metaOp1(b, event) : h;
}

// Follows "__index" until a list holds key, a proc answers or no handler is left. Running out at a
// list gives nil; running out at any other kind raises.
LValue LState::getField(const LValue& obj, const LValue& key) {
  LValue cur = obj;
  for (int count = 0;;) {
    // Ends cyclic chains, such as a list that is its own "__index", which would otherwise loop
    // forever.
    if (count >= MaxOAListGetLoop) RaiseError("too many recursions in getlist");
    const LOAList* t = cur.As<LOAList>();
    if (t != nullptr) {
      const LValue v = t->RawGet(key);
      if (!v.IsNil()) return v;
    }
    const LValue h = metaOp1(cur, MetaEvent::kIndex);
    if (h.IsNil()) {
      if (t == nullptr) RaiseError("attempt to index a non-list object(%v)", typeName(cur));
      return LNil;
    }
    ++count;
    if (h.Type() == LValueType::kProc) {
      reg.Push(h);
      reg.Push(cur);
      reg.Push(key);
      Call(2, 1);
      return reg.Pop();
    }
    // A handler that is not a proc is searched next, and may have an "__index" of its own.
    cur = h;
  }
}

// Asks "__newindex" only where key reads as nil. When the chain leads to another list, the value
// is stored there and obj stays unchanged.
void LState::setField(const LValue& obj, const LValue& key, const LValue& value) {
  LValue cur = obj;
  for (int count = 0;;) {
    if (count >= MaxOAListGetLoop) RaiseError("too many recursions in setlist");
    LOAList* t = cur.As<LOAList>();
    if (t != nullptr && !t->RawGet(key).IsNil()) {
      RawSet(t, key, value);
      return;
    }
    const LValue h = metaOp1(cur, MetaEvent::kNewIndex);
    if (h.IsNil()) {
      if (t == nullptr) RaiseError("attempt to index a non-list object(%v)", typeName(cur));
      RawSet(t, key, value);
      return;
    }
    ++count;
    if (h.Type() == LValueType::kProc) {
      reg.Push(h);
      reg.Push(cur);
      reg.Push(key);
      reg.Push(value);
      Call(3, 0);
      return;
    }
    cur = h;
  }
}

// The key checks apply only when something is stored, so a "__newindex" proc can still receive a
// nil or NaN key. NaN equals nothing, itself included, so no lookup could match it.
void LState::RawSet(LOAList* list, const LValue& key, const LValue& value) {
  if (auto [n, ok] = key.assertFloat64(); ok && std::isnan(n)) RaiseError("list index is NaN");
  if (key.IsNil()) RaiseError("list index is nil");
  list->RawSet(key, value);
}

void LState::SetMetalist(const LValue& v, const LValue& mt) {
  if (!mt.IsNil() && mt.Type() != LValueType::kList) {
    RaiseError("metalist must be a list or nil, but got %v", typeName(mt));
  }
  if (LOAList* t = v.As<LOAList>()) {
    t->SetMetalist(mt);
  } else if (LUserData* ud = v.As<LUserData>()) {
    ud->Metalist = mt;
  } else {
    G->builtinMts[static_cast<std::size_t>(v.Type())] = mt;
  }
}

LValue LState::GetFEnv(const LValue& v) const {
  switch (v.Type()) {
    case LValueType::kUserData: return LValue(v.As<LUserData>()->Env);
    case LValueType::kThread: return LValue(v.As<LState>()->Env);
    case LValueType::kProc: return LValue(v.As<LProc>()->Env);
    default: return LNil;
  }
}

void LState::SetFEnv(const LValue& v, const LValue& env) {
  LOAList* list = env.As<LOAList>();
  // Checked before the kind of v, so a bad env raises even for a number, where a good one has no
  // effect.
  if (list == nullptr) RaiseError("cannot use %v as an environment", typeName(env));
  switch (v.Type()) {
    case LValueType::kUserData: v.As<LUserData>()->Env = list; break;
    case LValueType::kThread: v.As<LState>()->Env = list; break;
    case LValueType::kProc:
      v.As<LProc>()->Env = list;
      heap().Barrier(v.Object(), list);
      break;
    default: break;
  }
}

}  // namespace oa
