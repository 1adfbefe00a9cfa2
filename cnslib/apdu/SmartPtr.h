// The counted handle through which command objects are handed out. The last
// handle that lets go of a command deletes it. The count is a plain integer:
// a handle and its copies belong to one thread.
#pragma once

#include <type_traits>

template <class T>
class IRefCount {
public:
    virtual void __IncRefCount() = 0;
    virtual void __DecRefCount() = 0;
    virtual T* GetPtr() const = 0;
    // Lets go of the held object without deleting it.
    virtual void __DetachPtr() = 0;

protected:
    // Counters are deleted only by themselves (__DestroyRef).
    ~IRefCount() {}
};

template <class T>
class IRefCountImpl : public IRefCount<T> {
public:
    IRefCountImpl() : m_count(0) {}

    void __IncRefCount() override { ++m_count; }

    void __DecRefCount() override
    {
        --m_count;
        if (m_count <= 0)
            __DestroyRef();
    }

    // An object that carries its own count is its own pointee.
    T* GetPtr() const override
    {
        if constexpr (std::is_base_of<IRefCountImpl<T>, T>::value)
            return static_cast<T*>(const_cast<IRefCountImpl<T>*>(this));
        else
            return nullptr;
    }

    // Deletes the held object, when there is one.
    virtual void __DestroyRef()
    {
        T* held = GetPtr();
        if (held != nullptr)
            delete held;
    }

protected:
    ~IRefCountImpl() {}

private:
    int m_count;
};

template <class T>
class SmartPtr {
public:
    // The counter that owns one object for the handles sharing it.
    class __RefCounter : public IRefCountImpl<T> {
    public:
        explicit __RefCounter(T* ptr) : m_ptr(ptr) {}
        virtual ~__RefCounter() { IRefCountImpl<T>::__DestroyRef(); }

        T* GetPtr() const override { return m_ptr; }
        void __DetachPtr() override { m_ptr = nullptr; }
        void __DestroyRef() override { delete this; }

    private:
        T* m_ptr;
    };

    SmartPtr(T* ptr = nullptr) : m_counter(nullptr) { __Assign(static_cast<void*>(ptr)); }
    SmartPtr(const SmartPtr& other) : m_counter(nullptr) { __Assign(other.m_counter); }
    SmartPtr& operator=(const SmartPtr& other)
    {
        __Assign(other.m_counter);
        return *this;
    }
    virtual ~SmartPtr() { __Assign(static_cast<IRefCount<T>*>(nullptr)); }

    T* GetPtr() const { return m_counter ? m_counter->GetPtr() : nullptr; }
    T* operator->() const { return GetPtr(); }

    // Takes ownership of a new object (null empties the handle). When the
    // counter cannot be allocated the object is deleted before the failure
    // leaves, so that nothing handed over is lost.
    void __Assign(void* ptr)
    {
        if (ptr == nullptr) {
            __Assign(static_cast<IRefCount<T>*>(nullptr));
            return;
        }
        T* object = static_cast<T*>(ptr);
        IRefCount<T>* counter;
        try {
            counter = new __RefCounter(object);
        } catch (...) {
            delete object;
            throw;
        }
        __Assign(counter);
    }

    // Increments before decrementing, so re-assigning the counter already
    // held cannot drop it.
    void __Assign(IRefCount<T>* counter)
    {
        if (counter != nullptr)
            counter->__IncRefCount();
        IRefCount<T>* previous = m_counter;
        m_counter = counter;
        if (previous != nullptr)
            previous->__DecRefCount();
    }

private:
    IRefCount<T>* m_counter;
};
